import assert from "node:assert/strict";
import { test } from "node:test";
import { session } from "../session.mjs";
import { reset_frame } from "./helpers.mjs";

test("the task centre opens its panel and closes on Escape", async () => {
  const { page } = await session();
  await reset_frame(page);
  const toggle = page.getByTestId("task-toggle");
  assert.match(await toggle.textContent(), /后台任务/);
  await toggle.click();
  const panel = page.getByTestId("task-panel");
  await panel.waitFor();
  assert.match(await panel.textContent(), /切换页面，任务继续/);
  // Either the jobs, none, or the refresh failure while the job commands are missing.
  await page.waitForFunction(() => /暂无后台任务|暂时无法刷新任务状态|#\d+/.test(document.querySelector("[data-testid=task-panel]")?.textContent ?? ""));
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "detached" });
});
