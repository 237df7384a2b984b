import assert from "node:assert/strict";
import { test } from "node:test";
import { fail_command, session } from "../session.mjs";
import { open_view, reset_frame } from "./helpers.mjs";

test("the settings page shows its index, appearance and system sections", async () => {
  const { page } = await session();
  await reset_frame(page);
  await open_view(page, "settings");
  const index = page.getByRole("navigation", { name: "设置分类" });
  assert.deepEqual(await index.locator("a").evaluateAll((links) => links.map((a) => a.getAttribute("href"))), [
    "#providers", "#appearance", "#routing", "#schedule", "#weixin", "#storage", "#backup", "#system",
  ]);
  await page.waitForFunction(() => /Qalo Desktop · \d+\.\d+\.\d+/.test(document.querySelector("[data-testid=build-line]")?.textContent ?? ""));
  assert.equal(await page.locator("#appearance .choice.is-active").count(), 2);
  assert.equal(await page.locator("#system .settings-row").count(), 5);
  await index.getByText("系统与偏好").click();
  await page.waitForFunction(() => {
    const section = document.getElementById("system")?.getBoundingClientRect();
    return section && section.top < window.innerHeight;
  });
});

test("the details dialog keeps the focus inside and gives it back on Escape", async (t) => {
  const state = await session();
  const { page } = state;
  const restore = fail_command(state, "workspace_sync_status", "sqlite error: disk I/O error");
  t.after(restore);
  await open_view(page, "settings");
  const details = page.locator(".settings > .status-line").getByRole("button", { name: "详情" });
  await details.waitFor();
  await details.click();
  const dialog = page.getByRole("dialog", { name: "错误详情" });
  await dialog.waitFor();
  const focused_in_dialog = () => page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"));
  // A dialog without a field takes the focus itself, not its × button.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "dialog");
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press("Tab");
    assert.ok(await focused_in_dialog());
  }
  await page.keyboard.press("Shift+Tab");
  assert.ok(await focused_in_dialog());
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "详情");
});
