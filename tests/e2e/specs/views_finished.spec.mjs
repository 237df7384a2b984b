import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fail_command, session } from "../session.mjs";
import { calls, open_view, reset_frame } from "./helpers.mjs";

const navigate = (page, detail) => page.evaluate((detail) => window.dispatchEvent(new CustomEvent("dashboard:navigate", { detail })), detail);

test("a task completed from Projects shows the completion line and comes back with its undo", async () => {
  const { page } = await session();
  await reset_frame(page);
  const [work] = await calls(page, [["create_work", { title: "完成撤销 E2E" }]]);
  await calls(page, [["create_task", { title: "项目里完成的任务", workId: work.id }]]);
  await navigate(page, { view: "works", id: work.id });
  const row = page.getByTestId("work-task").filter({ hasText: "项目里完成的任务" });
  const complete = row.getByTestId("work-task-complete");
  // A double click completes once: the second press joins the running call.
  await complete.dblclick();
  const line = page.locator(".completion-feedback");
  await line.filter({ hasText: "已完成 · 项目里完成的任务" }).waitFor();
  await row.getByTestId("work-task-complete").waitFor({ state: "detached" });
  assert.equal(await row.locator(".list-row__meta").textContent().then((t) => t.includes("已完成")), true);
  const receipts = await calls(page, [["list_manual_completions", {}]]);
  assert.equal(receipts[0].filter((r) => r.title === "项目里完成的任务").length, 1);
  await line.getByRole("button", { name: "恢复为未完成" }).click();
  await line.filter({ hasText: "已恢复 · 项目里完成的任务" }).waitFor();
  await row.getByTestId("work-task-complete").waitFor();
});

test("the decisions tile of Today opens the review queue", async () => {
  const { page } = await session();
  await reset_frame(page);
  const tile = page.getByTestId("tile-decisions");
  await tile.filter({ hasText: "秘书建议" }).filter({ hasText: "等待您确认" }).waitFor();
  await tile.locator(".tile__value").filter({ hasNotText: "—" }).waitFor();
  await tile.click();
  await page.getByTestId("view-matters").waitFor();
  await page.getByTestId("review-queue").waitFor();
  // One day line, with the arrangements and the suggestions.
  await open_view(page, "today");
  assert.match(await page.getByTestId("agenda-day").textContent(), /^今天 \d+ 项日程，\d+ 条建议待确认。$/);
});

test("arrow keys move the palette's selection and Enter opens the chosen hit", async () => {
  const { page } = await session();
  await reset_frame(page);
  await calls(page, [["create_task", { title: "方向键 甲" }], ["create_task", { title: "方向键 乙" }]]);
  await page.keyboard.press("Control+k");
  const palette = page.getByTestId("search-palette");
  await palette.getByRole("textbox").fill("方向键");
  const hits = palette.getByTestId("palette-hit");
  await hits.nth(1).waitFor();
  const active = palette.locator(".palette__hit.is-active");
  const first = await active.textContent();
  await page.keyboard.press("ArrowDown");
  const second = await active.textContent();
  assert.notEqual(second, first);
  await page.keyboard.press("ArrowUp");
  assert.equal(await active.textContent(), first);
  await page.keyboard.press("ArrowDown");
  // Statuses read as labels, never as the stored code.
  assert.doesNotMatch(await palette.locator(".palette__results").textContent(), /\bnext\b/);
  await page.keyboard.press("Enter");
  await palette.waitFor({ state: "detached" });
  await page.getByTestId("view-matters").waitFor();
});

test("a folder path typed in Projects links the folder", async () => {
  const state = await session();
  const { page } = state;
  const folder = mkdtempSync(join(tmpdir(), "qalo-e2e-typed-"));
  writeFileSync(join(folder, "说明.txt"), "输入的路径");
  try {
    const [work] = await calls(page, [["create_work", { title: "输入路径 E2E" }]]);
    await navigate(page, { view: "works", id: work.id });
    const folders = page.getByTestId("work-folders");
    await folders.locator(":scope > summary").click();
    await folders.getByTestId("work-folder-path").fill(folder);
    await folders.getByTestId("work-folder-path-link").click();
    const listed = folders.getByTestId("work-folder-list").filter({ hasText: folder });
    await listed.waitFor();
    await folders.getByRole("button", { name: "解除关联" }).click();
    await listed.waitFor({ state: "detached" });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test("a note saved whose organizing is refused says it is saved and why", async () => {
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  const restore = fail_command(state, "start_ai_job", "当前没有可用的模型");
  try {
    const box = page.locator(".quick-capture--prominent textarea");
    await box.fill("拒绝整理的一句话");
    await page.locator(".quick-capture--prominent").getByRole("button", { name: "记下并整理" }).click();
    const shown = page.getByTestId("toast").filter({ hasText: "原话已记在“事项 → 待整理”，但未能交给秘书整理：当前没有可用的模型" });
    await shown.waitFor();
    assert.equal(await shown.evaluate((el) => el.className.includes("error")), false);
  } finally {
    restore();
  }
});
