import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { answer_command, artifacts_dir, push_event, session } from "../session.mjs";
import { open_view, reset_frame, sql } from "./helpers.mjs";

// No model is routed here: the organizing job runs and ends unfinished.
const NOT_FINISHED = /AI 任务未完成/;

async function close_toast(page) {
  const close = page.getByTestId("toast").getByRole("button", { name: "取消" });
  if (await close.count()) await close.click();
}

async function toast_text(page) {
  const toast = page.getByTestId("toast");
  await toast.waitFor();
  const text = await toast.locator(".toast__message").textContent();
  await close_toast(page);
  return text;
}

async function open_section(page, tab) {
  await open_view(page, "matters");
  await page.getByRole("tab", { name: tab }).click();
}

async function capture(page, text) {
  await open_view(page, "today");
  const box = page.locator(".quick-capture--prominent textarea");
  await box.fill(text);
  await page.locator(".quick-capture--prominent").getByRole("button", { name: "记下", exact: true }).click();
  assert.match(await toast_text(page), /原话已记在/);
}

async function new_task(page, title) {
  await open_section(page, "待推进");
  await page.getByRole("button", { name: "新建", exact: true }).click();
  await page.getByRole("dialog").getByPlaceholder("新任务…").fill(title);
  await page.getByRole("dialog").getByRole("button", { name: "新建", exact: true }).click();
  await close_toast(page);
}

function inbox_row(page, text) {
  return page.getByTestId("inbox-row").filter({ hasText: text });
}

test("a note captured with the shortcut or the button lands in the inbox", async () => {
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  await page.locator(".topbar__title").click();
  push_event(state, "quick-capture");
  await page.waitForFunction(() => document.activeElement?.matches(".quick-capture--prominent textarea"));
  await page.keyboard.type("快捷键记下的想法");
  await page.keyboard.press("Enter");
  assert.match(await toast_text(page), /原话已记在“事项 → 待整理”/);
  await capture(page, "按钮记下的想法");
  await open_view(page, "matters");
  await inbox_row(page, "快捷键记下的想法").waitFor();
  await inbox_row(page, "按钮记下的想法").waitFor();
});

test("organizing without a model ends with the notice that the job did not finish", async () => {
  const { page } = await session();
  const unfinished = page.getByTestId("toast").filter({ hasText: NOT_FINISHED });
  await open_view(page, "today");
  await page.locator(".quick-capture--prominent textarea").fill("交给秘书整理");
  await page.locator(".quick-capture--prominent").getByRole("button", { name: "记下并整理" }).click();
  await unfinished.waitFor();
  await close_toast(page);
  await open_view(page, "matters");
  const row = inbox_row(page, "交给秘书整理");
  await row.getByRole("button", { name: "整理这条" }).click();
  await unfinished.waitFor();
  await close_toast(page);
});

test("an inbox note becomes a task and another an event", async () => {
  const { page } = await session();
  await capture(page, "转成任务的记录");
  await capture(page, "转成日程的记录");
  await open_view(page, "matters");
  for (const [text, button] of [["转成任务的记录", "加入任务计划"], ["转成日程的记录", "加入日历"]]) {
    const row = inbox_row(page, text);
    await row.getByText("自己安排").click();
    await row.getByRole("button", { name: button }).click();
    await page.getByRole("dialog").getByRole("button", { name: "确认写入" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await row.waitFor({ state: "detached" });
  }
  await page.getByRole("tab", { name: "待推进" }).click();
  await page.getByTestId("task-row").filter({ hasText: "转成任务的记录" }).waitFor();
  await open_view(page, "calendar");
  await page.getByTestId("calendar-card").filter({ hasText: "转成日程的记录" }).waitFor();
  // The conversions are listed as what the notes became.
  await open_view(page, "matters");
  await page.getByLabel("同时查看已整理的原始记录").check();
  await inbox_row(page, "转成任务的记录").getByRole("button", { name: "转成任务的记录 ↗" }).waitFor();
});

test("a completed task comes back with the undo of the feedback line", async () => {
  const { page } = await session();
  await new_task(page, "完成后恢复的任务");
  const row = page.getByTestId("task-row").filter({ hasText: "完成后恢复的任务" });
  await row.getByRole("button", { name: "完成 完成后恢复的任务" }).click();
  await row.waitFor({ state: "detached" });
  const line = page.locator(".completion-feedback");
  await line.filter({ hasText: "已完成 · 完成后恢复的任务" }).waitFor();
  await line.getByRole("button", { name: "恢复为未完成" }).click();
  await line.filter({ hasText: "已恢复 · 完成后恢复的任务" }).waitFor();
  await row.waitFor();
  // The line belongs to the list it was made in: not on another view, and gone once that list is left.
  await open_view(page, "today");
  await page.getByTestId("tile-tasks").waitFor();
  assert.equal(await line.count(), 0, "the completion line followed to Today");
  await open_section(page, "待推进");
  await row.waitFor();
  assert.equal(await line.count(), 0, "the completion line came back with the list");
});

test("the stage tabs move with the arrow keys and keep the focus", async () => {
  const { page } = await session();
  await open_section(page, "待整理");
  const tab = (name) => page.getByRole("tab", { name });
  await tab("待整理").focus();
  const steps = [["ArrowRight", "待推进"], ["ArrowRight", "等待中"], ["End", "已完成"], ["ArrowRight", "待整理"], ["ArrowLeft", "已完成"]];
  for (const [key, name] of steps) {
    await page.keyboard.press(key);
    await page.waitForFunction((name) => {
      const active = document.activeElement;
      return active?.getAttribute("role") === "tab" && active.textContent === name && active.getAttribute("aria-selected") === "true";
    }, name);
  }
  // The stage's section is the one shown.
  await page.locator(".done-section").waitFor();
});

test("a new waiting item keeps the start time its editor shows", async (t) => {
  const { page } = await session();
  t.after(() => page.setViewportSize({ width: 1280, height: 800 }));
  await reset_frame(page);
  await open_section(page, "等待中");
  await page.getByRole("button", { name: "新建", exact: true }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByPlaceholder("在等待什么…").fill("三天前开始等的批件");
  const start = dialog.getByLabel("开始时间");
  assert.notEqual(await start.inputValue(), "", "the start field is prefilled");
  const days_ago = await page.evaluate(() => {
    const d = new Date(Date.now() - (3 * 86400 + 3600) * 1000);
    const pad = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
  });
  await start.fill(days_ago);
  await dialog.getByRole("button", { name: "新建", exact: true }).click();
  await close_toast(page);
  const row = page.getByTestId("waiting-row").filter({ hasText: "三天前开始等的批件" });
  await row.getByText("已等 3 天").waitFor();
  for (const [width, height] of [[1280, 800], [1024, 640]]) {
    await page.setViewportSize({ width, height });
    for (const lang of ["zh-CN", "en-US"]) {
      if (lang === "en-US") await page.getByTestId("toggle-language").click();
      await row.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(artifacts_dir(), `waiting-started-${lang}-${width}x${height}.png`) });
    }
    await page.getByTestId("toggle-language").click();
    await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
  }
});

test("deleting a task previews it and deletes only on confirmation", async () => {
  const { page } = await session();
  await new_task(page, "要删除的任务");
  const row = page.getByTestId("task-row").filter({ hasText: "要删除的任务" });
  await row.getByRole("button", { name: "删除", exact: true }).click();
  const preview = page.getByTestId("delete-preview");
  assert.match(await preview.textContent(), /要删除的任务.*归属项目独立事项.*状态下一步/);
  await page.getByRole("button", { name: "保留" }).click();
  await row.waitFor();
  await row.getByRole("button", { name: "删除", exact: true }).click();
  await page.getByRole("button", { name: "确认删除" }).click();
  await row.waitFor({ state: "detached" });
});

test("the calendar moves across weeks, edits an event and asks before deleting it", async () => {
  const { page } = await session();
  await open_view(page, "calendar");
  const nav = page.locator(".calendar-nav");
  const period = page.getByTestId("calendar-period");
  const now = await period.textContent();
  await nav.getByRole("button", { name: "下一个" }).click();
  await page.waitForFunction((before) => document.querySelector("[data-testid=calendar-period]")?.textContent !== before, now);
  const next = await period.textContent();
  await nav.getByRole("button", { name: "上一个" }).click();
  await nav.getByRole("button", { name: "上一个" }).click();
  const previous = await period.textContent();
  assert.notEqual(previous, next);
  assert.notEqual(previous, now);
  await nav.getByRole("button", { name: "今天", exact: true }).click();
  assert.equal(await period.textContent(), now);

  await nav.getByRole("button", { name: "新建日程" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByPlaceholder("标题").fill("周会");
  await dialog.getByRole("button", { name: "添加" }).click();
  await page.getByTestId("calendar-card").filter({ hasText: "周会" }).click();
  assert.equal(await page.getByTestId("calendar-day").count(), 7);
  await dialog.getByPlaceholder("标题").fill("周会（改期）");
  await dialog.getByRole("button", { name: "保存" }).click();
  const card = page.getByTestId("calendar-card").filter({ hasText: "周会（改期）" });
  await card.click();
  await dialog.getByRole("button", { name: "删除" }).click();
  const confirm = page.getByRole("dialog", { name: "删除这条日程？" });
  await confirm.getByRole("button", { name: "取消" }).last().click();
  // Cancelling goes back to the editor; the event stays.
  await dialog.getByPlaceholder("标题").waitFor();
  await dialog.getByRole("button", { name: "删除" }).click();
  await confirm.getByRole("button", { name: "确认删除" }).click();
  await card.waitFor({ state: "detached" });
});

test("the Matters view works from the keyboard alone", async () => {
  const { page } = await session();
  await open_view(page, "matters");
  await page.getByRole("tab", { name: "待推进" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "接下来要做的事" }).waitFor();
  for (let i = 0; i < 30; i += 1) {
    await page.keyboard.press("Tab");
    if ((await page.evaluate(() => document.activeElement?.textContent)) === "新建") break;
  }
  await page.keyboard.press("Enter");
  await page.getByRole("dialog").waitFor();
  // Typing right after the dialog opens lands in its first field.
  await page.keyboard.type("键盘新建的任务");
  await page.keyboard.press("Enter");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await close_toast(page);
  const row = page.getByTestId("task-row").filter({ hasText: "键盘新建的任务" });
  await row.waitFor();
  await row.getByRole("button", { name: "编辑" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("dialog").waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
});

test("5,000 open tasks show their first page quickly", async () => {
  const state = await session();
  const { page } = state;
  const tasks = Array.from({ length: 5000 }, (_, i) => ({
    id: 100000 + i, work_id: null, title: `批量任务 ${i}`, status: "next", priority: "normal", due_at: 1700000000 + i,
    scheduled_start: null, scheduled_end: null, notes: null, created_at: 1, updated_at: 1, completed_at: null,
  }));
  const restore = answer_command(state, "list_tasks", () => ({ ok: tasks }));
  try {
    await open_view(page, "matters");
    // Timed in the page, from the arrival of the reply to the drawn first page, so the
    // harness's own relay of the socket does not count.
    await page.evaluate(() => {
      const parse = JSON.parse;
      const marks = { arrived: 0, shown: 0 };
      window.__list_marks = marks;
      JSON.parse = function (text, ...rest) {
        if (typeof text === "string" && text.length > 500000) marks.arrived = performance.now();
        return parse.call(this, text, ...rest);
      };
      const observer = new MutationObserver(() => {
        if (marks.arrived && document.querySelector(".pager__range")?.textContent === "第 1–50 条，共 5000 条") {
          marks.shown = performance.now();
          observer.disconnect();
          JSON.parse = parse;
        }
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole("tab", { name: "待推进" }).click();
    await page.getByText("第 1–50 条，共 5000 条").waitFor();
    assert.equal(await page.getByTestId("task-row").count(), 50);
    const { arrived, shown } = await page.evaluate(() => window.__list_marks);
    assert.ok(arrived > 0 && shown >= arrived);
    assert.ok(shown - arrived < 300, `took ${Math.round(shown - arrived)} ms`);
  } finally {
    restore();
  }
});

test("the inbox with 2,000 notes shows its first cards, converts one, and counts one fewer", async () => {
  const { page } = await session();
  // Old notes, so that the ones other specs capture stay on top; removed again at the end.
  sql(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
       INSERT INTO inbox_items (content, created_at) SELECT '批量记录 ' || i, 1000000 + i FROM n`);
  try {
    await open_view(page, "today");
    await open_view(page, "matters");
    await page.getByRole("tab", { name: "待整理" }).click();
    const count = page.getByTestId("inbox-count");
    await page.waitForFunction(() => Number(document.querySelector("[data-testid=inbox-count]")?.textContent) >= 2000);
    const before = Number(await count.textContent());
    await page.getByTestId("inbox-row").first().waitFor();
    // Only the cards near the screen are in the page, each with its place in the list.
    const drawn = await page.getByTestId("inbox-row").count();
    assert.ok(drawn > 0 && drawn < 60, `${drawn} cards drawn`);
    assert.equal(await page.getByTestId("inbox-row").first().getAttribute("aria-setsize"), String(before));

    const row = inbox_row(page, "批量记录 2000");
    await row.scrollIntoViewIfNeeded();
    await row.getByText("自己安排").click();
    await row.getByRole("button", { name: "加入任务计划" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "确认写入" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await row.waitFor({ state: "detached" });
    await page.waitForFunction((n) => document.querySelector("[data-testid=inbox-count]")?.textContent === String(n), before - 1);
    assert.equal(sql("SELECT COUNT(*) FROM tasks WHERE title = '批量记录 2000'"), "1");
  } finally {
    sql("DELETE FROM inbox_items WHERE content LIKE '批量记录 %'");
  }
});
