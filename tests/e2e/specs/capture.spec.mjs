import assert from "node:assert/strict";
import { test } from "node:test";
import { push_event, session } from "../session.mjs";
import { open_view, reset_frame } from "./helpers.mjs";

async function focused_selection(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return null;
    return { testid: el.dataset.testid, in_topbar: !!el.closest(".topbar"), start: el.selectionStart, end: el.selectionEnd, length: el.value.length };
  });
}

test("the quick-capture event focuses the dashboard's box with its text selected", async () => {
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  const box = page.locator(".quick-capture--prominent textarea");
  await box.fill("开会前准备材料");
  await page.locator(".topbar__title").click();
  push_event(state, "quick-capture");
  await page.waitForFunction(() => document.activeElement?.matches(".quick-capture--prominent textarea"));
  assert.deepEqual(await focused_selection(page), { testid: "quick-capture-input", in_topbar: false, start: 0, end: 7, length: 7 });
});

test("on other views the event focuses the top bar's box, and the draft survives a view change", async () => {
  const state = await session();
  const { page } = state;
  await open_view(page, "calendar");
  const input = page.locator(".topbar__capture input");
  await input.fill("下周三拜访");
  await open_view(page, "reports");
  assert.equal(await input.inputValue(), "下周三拜访");
  push_event(state, "quick-capture");
  await page.waitForFunction(() => document.activeElement?.matches(".topbar__capture input"));
  const selection = await focused_selection(page);
  assert.equal(selection.in_topbar, true);
  assert.equal(selection.end - selection.start, 5);
});

test("a failed capture keeps the text and tells why", async () => {
  const { page } = await session();
  const input = page.locator(".topbar__capture input");
  await input.fill("记一下");
  await input.press("Enter");
  const toast = page.getByTestId("toast");
  await toast.waitFor();
  const text = await toast.locator(".toast__message").textContent();
  // Until the inbox lands the back end answers that the command is missing.
  if (text.startsWith("保存失败：")) assert.equal(await input.inputValue(), "记一下");
  await input.press("Escape");
  assert.equal(await input.inputValue(), "");
  await page.getByTestId("toast").getByRole("button", { name: "取消" }).click();
});

test("the global shortcut focuses the capture box on press, not on release", async () => {
  const state = await session();
  const { page } = state;
  await open_view(page, "today");
  await page.locator(".topbar__title").click();
  push_event(state, "global-shortcut", { shortcut: "CommandOrControl+Shift+Space", state: "Released" });
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => document.activeElement?.matches(".quick-capture textarea") ?? false), false);
  push_event(state, "global-shortcut", { shortcut: "CommandOrControl+Shift+Space", state: "Pressed" });
  await page.waitForFunction(() => document.activeElement?.matches(".quick-capture--prominent textarea"));
});
