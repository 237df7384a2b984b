import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { answer_command, session } from "../session.mjs";
import { calls, open_view, reset_frame } from "./helpers.mjs";

const folder = mkdtempSync(join(tmpdir(), "qalo-e2e-works-"));
mkdirSync(join(folder, "资料", "二级"), { recursive: true });
writeFileSync(join(folder, "计划.txt"), "项目计划正文");
writeFileSync(join(folder, "资料", "二级", "note.md"), "# 标题\n正文");
after(() => rmSync(folder, { recursive: true, force: true }));

const TITLE = "肿瘤随访研究 E2E";
const navigate = (page, detail) => page.evaluate((detail) => window.dispatchEvent(new CustomEvent("dashboard:navigate", { detail })), detail);

test("a project is created, classified, bound to a folder, shown with its cognition and deleted by name", async () => {
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  await open_view(page, "works");
  await page.getByTestId("work-new").click();
  await page.getByTestId("work-dialog-title").fill(TITLE);
  await page.getByTestId("work-dialog-save").click();
  await page.getByTestId("work-title").filter({ hasText: TITLE }).waitFor();

  await page.getByTestId("work-category-select").selectOption("clinical");
  await page.getByTestId("work-category").filter({ hasText: "临床研究" }).waitFor();
  await page.getByTestId("work-tab-clinical").filter({ hasText: "1" }).waitFor();

  const restore = answer_command(state, "plugin:dialog|open", () => ({ ok: folder }));
  try {
    const folders = page.getByTestId("work-folders");
    await folders.locator(":scope > summary").click();
    await folders.getByTestId("work-attach-folder").click();
    await folders.getByTestId("work-folder-list").filter({ hasText: folder }).waitFor();
    const cognition = page.getByTestId("work-cognition");
    await cognition.locator(":scope > summary").click();
    // The background reconcile indexes the folder; a refresh shows its documents.
    await page.waitForFunction(() => /v\d+ · \d+ \/ 2 /.test(document.querySelector("[data-testid=work-cognition] [data-testid=cognition-coverage]")?.textContent ?? ""), null, { timeout: 3000 })
      .catch(async () => {
        await cognition.getByRole("button", { name: "更新索引与认知" }).click();
        await cognition.getByTestId("cognition-coverage").filter({ hasText: "/ 2 " }).waitFor({ timeout: 20000 });
      });
    const text = await cognition.getByTestId("cognition-text").textContent();
    assert.match(text, /使用边界/);
    assert.match(text, /计划\.txt/);
    assert.equal(await cognition.locator("[data-testid=cognition-text] *").count(), 0);
  } finally {
    restore();
  }

  await open_view(page, "workspace");
  await page.getByTestId("workspace-directory").first().waitFor();
  const crumbs = page.getByTestId("workspace-crumb");
  await page.getByTestId("workspace-entry").filter({ hasText: "资料" }).getByRole("button", { name: /资料/ }).click();
  await crumbs.nth(1).waitFor();
  await page.getByTestId("workspace-entry").filter({ hasText: "二级" }).getByRole("button", { name: /二级/ }).click();
  await crumbs.nth(2).waitFor();
  await page.getByTestId("workspace-entry").filter({ hasText: "note.md" }).waitFor();
  await crumbs.nth(1).click();
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=workspace-crumb]").length === 2);
  await page.getByTestId("workspace-entry").filter({ hasText: "二级" }).waitFor();

  // Opened at a file path: its folder is listed, its row marked; a path that climbs out or a
  // vanished file is said so.
  await navigate(page, { view: "workspace", filePath: join(folder, "资料", "二级", "note.md") });
  await page.getByTestId("workspace-entry").filter({ hasText: "note.md" }).and(page.locator(".is-focused")).waitFor();
  assert.deepEqual((await crumbs.allTextContents()).slice(1), ["资料", "二级"]);
  await navigate(page, { view: "workspace", filePath: join(folder, "资料", "gone.md") });
  await page.getByText("该文件已移动或暂时不可用。").waitFor();
  await page.getByTestId("workspace-entry").filter({ hasText: "二级" }).waitFor();
  await navigate(page, { view: "workspace", filePath: `${folder}/../etc/passwd` });
  await page.getByText("来源路径不可用。").waitFor();
  assert.equal(await page.getByTestId("workspace-entry").count(), 0);

  await open_view(page, "works");
  await page.getByTestId("work-title").filter({ hasText: TITLE }).waitFor();
  await page.getByTestId("work-delete").click();
  const dialog = page.getByRole("dialog");
  const confirm = dialog.getByRole("button", { name: "确认删除" });
  await dialog.getByRole("textbox").fill(TITLE.toLowerCase());
  assert.equal(await confirm.isDisabled(), true);
  await dialog.getByRole("textbox").fill(TITLE);
  await confirm.click();
  await dialog.waitFor({ state: "detached" });
  await page.getByTestId("work-item").filter({ hasText: TITLE }).waitFor({ state: "detached" });
});

test("a project with 500 tasks opens with its first page of tasks", async () => {
  const state = await session();
  const { page } = state;
  const [work] = await calls(page, [["create_work", { title: "大项目 E2E" }]]);
  // Each created task also writes an activity row of the project.
  const tasks = [];
  for (let i = 0; i < 500; i += 1) tasks.push(["create_task", { title: `大任务 ${i}`, workId: work.id }]);
  await calls(page, tasks);
  await open_view(page, "today");
  // Where the time goes: each call as the socket relays it (program and relay), and the
  // page's own part after the last reply.
  state.trace = [];
  const started = performance.now();
  await page.evaluate((id) => window.dispatchEvent(new CustomEvent("dashboard:navigate", { detail: { view: "works", id } })), work.id);
  await page.getByTestId("work-title").filter({ hasText: "大项目 E2E" }).waitFor();
  await page.getByTestId("work-task").nth(49).waitFor();
  const elapsed = performance.now() - started;
  const opened = state.trace;
  state.trace = [];
  await calls(page, [["get_work_detail", { id: work.id }]]);
  const again = state.trace;
  state.trace = null;
  const last = Math.max(...opened.map((c) => c.at));
  const shown = opened.map((c) => `${c.cmd} ${c.ms.toFixed(0)} ms ${(c.bytes / 1024).toFixed(0)} KiB`).join(", ");
  console.log(`[works] a project with 500 tasks opened in ${elapsed.toFixed(0)} ms: ${shown}; page after the last reply ` +
    `${(started + elapsed - last).toFixed(0)} ms; get_work_detail again ${again[0]?.ms.toFixed(0)} ms`);
});

test("a progress record named on opening is brought forward, a vanished one is said so", async () => {
  const { page } = await session();
  const [work] = await calls(page, [["create_work", { title: "进展项目 E2E" }]]);
  const [older] = await calls(page, [["create_resume_point", { workId: work.id, currentState: "第一稿", nextStep: "补图", remember: "" }]]);
  await calls(page, [["create_resume_point", { workId: work.id, currentState: "第二稿", nextStep: "投稿", remember: "" }]]);
  await open_view(page, "today");
  await navigate(page, { view: "works", resumeId: older.id });
  await page.getByTestId("work-title").filter({ hasText: "进展项目 E2E" }).waitFor();
  const focused = page.getByTestId("work-resume-entry").and(page.locator(".is-focused"));
  await focused.filter({ hasText: "第一稿" }).waitFor();
  assert.equal(await focused.isVisible(), true);
  await open_view(page, "today");
  await navigate(page, { view: "works", id: work.id, resumeId: older.id + 1000 });
  await page.getByText("这条进展记录已不可用。").waitFor();
});

test("a failed record deletion offers the current version; items of other studies get the clinical link", async () => {
  const { page } = await session();
  const [work, clinical] = await calls(page, [["create_work", { title: "删除重试 E2E" }], ["create_work", { title: "临床 E2E", category: "clinical" }]]);
  const [task] = await calls(page, [["create_task", { title: "会变的任务", workId: work.id }]]);
  await calls(page, [["create_task", { title: "临床任务", workId: clinical.id }]]);
  await open_view(page, "today");
  await navigate(page, { view: "works", id: work.id });
  const row = page.getByTestId("work-task").filter({ hasText: "会变的任务" });
  await row.waitFor();
  assert.equal(await row.getByText("关联临床研究").count(), 1);
  await row.getByRole("button", { name: "删除" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  // Changed elsewhere after the dialog took its copy.
  await calls(page, [["complete_task", { id: task.id }]]);
  await dialog.getByRole("button", { name: "删除" }).click();
  await dialog.getByRole("alert").waitFor();
  await dialog.getByTestId("record-delete-reload").click();
  await dialog.getByText("已载入当前版本，请核对后重新确认。").waitFor();
  await dialog.getByRole("button", { name: "删除" }).click();
  await dialog.waitFor({ state: "detached" });
  await row.waitFor({ state: "detached" });

  await navigate(page, { view: "works", id: clinical.id });
  const clinical_row = page.getByTestId("work-task").filter({ hasText: "临床任务" });
  await clinical_row.waitFor();
  assert.equal(await clinical_row.getByText("关联临床研究").count(), 0);
});

test("Ctrl+K finds a task by a word of its title", async () => {
  const { page } = await session();
  await calls(page, [["create_task", { title: "整理 伦理批件 复印件" }]]);
  await reset_frame(page);
  await page.keyboard.press("Control+k");
  const palette = page.getByTestId("search-palette");
  await palette.getByRole("textbox").fill("伦理批件");
  await palette.locator(".palette__results").filter({ hasText: "整理 伦理批件 复印件" }).waitFor();
  await page.keyboard.press("Escape");
});
