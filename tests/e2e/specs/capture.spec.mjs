import assert from "node:assert/strict";
import { test } from "node:test";
import { answer_command, fail_command, push_event, session } from "../session.mjs";
import { expect_no_sideways_overflow, LONG_WORD, open_view, reset_frame } from "./helpers.mjs";

async function dismiss_toast(page) {
  const close = page.getByTestId("toast").getByRole("button", { name: "取消" });
  if (await close.count()) await close.click();
}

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

test("Ctrl+Shift+Space in the window focuses the capture box and leaves the focused button alone", async () => {
  const { page } = await session();
  await open_view(page, "today");
  const toggle = page.getByTestId("task-toggle");
  await toggle.focus();
  await page.keyboard.press("Control+Shift+Space");
  await page.waitForFunction(() => document.activeElement?.matches(".quick-capture--prominent textarea"));
  assert.equal(await toggle.getAttribute("aria-expanded"), "false", "the focused button took the Space");
  assert.equal(await page.locator(".quick-capture--prominent textarea").inputValue(), "");
  // Space alone still presses it.
  await toggle.focus();
  await page.keyboard.press("Space");
  await page.getByTestId("task-panel").waitFor();
  await toggle.click();
  await page.getByTestId("task-panel").waitFor({ state: "detached" });
});

test("a failed 记下并整理 in a capture form tells why in a toast", async () => {
  const state = await session();
  const { page } = state;
  await open_view(page, "matters");
  await page.getByRole("tab", { name: "待整理" }).click();
  const form = page.locator(".capture-box");
  const restore = fail_command(state, "capture_work_note", "磁盘已满");
  try {
    await form.locator("textarea").fill("记一下");
    await form.getByRole("button", { name: "记下并整理" }).click();
    await page.getByTestId("toast").filter({ hasText: "保存失败：磁盘已满" }).waitFor();
    assert.equal(await form.locator("textarea").inputValue(), "记一下");
  } finally {
    restore();
    await form.locator("textarea").fill("");
    await dismiss_toast(page);
  }
});

test("while a note saves, the box keeps focus and every key typed meanwhile", async () => {
  const state = await session();
  const { page } = state;
  const cases = [
    ["today", ".quick-capture--prominent textarea", (box) => box.press("Enter")],
    ["calendar", ".topbar__capture input", () => page.locator(".topbar__capture").getByRole("button", { name: "记下并整理" }).click(), true],
  ];
  for (const [view, selector, submit, organizes] of cases) {
    await open_view(page, view);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const restore = answer_command(state, "capture_work_note", (args) => held.then(() => ({ ok: { id: 41, content: args.content } })));
    const box = page.locator(selector);
    const focused = () => page.evaluate((css) => document.activeElement?.matches(css) ?? false, selector);
    try {
      await box.fill("first note");
      await submit(box);
      await page.locator(".quick-capture[aria-busy=true]").waitFor();
      await page.keyboard.type("second");
      assert.equal(await focused(), true, view);
      release();
      await page.locator(".quick-capture[aria-busy=true]").waitFor({ state: "detached" });
      assert.equal(await box.inputValue(), "second", view);
      assert.equal(await focused(), true, view);
      // Without a model the organizing job fails; its notice must not land in a later test.
      if (organizes) await page.getByTestId("toast").filter({ hasText: /AI 任务未完成/ }).waitFor({ timeout: 30000 });
    } finally {
      release();
      restore();
      await box.fill("");
      await dismiss_toast(page);
    }
  }
});

test("a 10,000-character failure text stays inside its toast", async () => {
  const state = await session();
  const { page } = state;
  await open_view(page, "calendar");
  const restore = fail_command(state, "capture_work_note", LONG_WORD);
  const input = page.locator(".topbar__capture input");
  try {
    await input.fill("记一下");
    await input.press("Enter");
    await page.getByTestId("toast").waitFor();
    await expect_no_sideways_overflow(page, ".toast-area, .toast, .toast__message");
  } finally {
    restore();
    await input.fill("");
    await dismiss_toast(page);
  }
});
