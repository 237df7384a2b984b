import assert from "node:assert/strict";
import { test } from "node:test";
import { answer_command, session } from "../session.mjs";
import { expect_no_sideways_overflow, LONG_WORD, reset_frame } from "./helpers.mjs";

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

test("closing the panel with × or Escape gives focus back to the toggle", async () => {
  const { page } = await session();
  const toggle = page.getByTestId("task-toggle");
  for (const close of [() => page.getByTestId("task-panel").getByRole("button", { name: "关闭" }).click(), () => page.keyboard.press("Escape")]) {
    await toggle.click();
    await page.getByTestId("task-panel").getByRole("button", { name: "关闭" }).focus();
    await close();
    await page.getByTestId("task-panel").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid ?? document.activeElement?.tagName), "task-toggle");
  }
});

test("a 10,000-character word in a task row stays inside the panel", async () => {
  const state = await session();
  const { page } = state;
  const job = { id: 7, command: LONG_WORD, args: {}, status: "failed", result: null, error: LONG_WORD, created_at: 0 };
  const restore = answer_command(state, "list_ai_jobs", () => ({ ok: [job] }));
  try {
    await page.getByTestId("task-toggle").click();
    // Jobs the program ran itself (a scheduled analysis) may be listed beside it.
    await page.locator(".task-line").filter({ hasText: LONG_WORD.slice(0, 40) }).first().waitFor();
    await expect_no_sideways_overflow(page, ".task-panel, .task-line");
  } finally {
    await page.keyboard.press("Escape");
    restore();
  }
});
