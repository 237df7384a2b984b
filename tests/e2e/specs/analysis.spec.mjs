import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { session } from "../session.mjs";
import { add_task, calls, fake_vendor, open_view, remove_first_connection, reset_frame, route_task, sql } from "./helpers.mjs";

async function until(check, what, ms = 20000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const ANSWER = { summary: "• E2E 入组进展需要跟进", proposals: [] };

test("an analysis started from Today shows in the task centre; its saved answer, coverage and the folder's changes open", async (t) => {
  const vendor = await fake_vendor(() => ({ status: 200, content: "```json\n" + JSON.stringify(ANSWER) + "\n```" }));
  t.after(vendor.close);
  const folder = mkdtempSync(join(tmpdir(), "qalo-e2e-analysis-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  writeFileSync(join(folder, "计划.md"), "# 计划\n入组标准");
  const { page } = await session();
  await reset_frame(page);
  await route_task(page, vendor.base, "global_analysis", "sk-analysis");
  t.after(() => remove_first_connection(page));

  // A folder whose first scan is done, then a new file in it and a new task on record.
  const [bound] = await calls(page, [["bind_workspace", { name: "E2E 分析目录", path: folder }]]);
  const baseline = () => sql(`SELECT COUNT(*) FROM activity_events WHERE event_type = 'workspace.baseline' AND workspace_id = ${bound.id}`) !== "0";
  await until(baseline, "the folder's first scan");
  writeFileSync(join(folder, "新资料.md"), "# 新资料\n随访进展");
  await add_task(page, "E2E 分析要读的任务");

  await open_view(page, "today");
  const organize = page.getByTestId("organize-workspace");
  await organize.click();
  await organize.filter({ hasText: "全局后台整理中…" }).waitFor();
  await organize.filter({ hasText: "全局交给秘书整理一遍" }).waitFor({ timeout: 30000 });
  const run = Number(sql("SELECT id FROM analysis_runs ORDER BY id DESC LIMIT 1"));
  assert.equal(sql(`SELECT status FROM analysis_runs WHERE id = ${run}`), "completed");
  assert.equal(vendor.seen.filter((r) => r.method === "POST").length, 1);

  // The task centre lists the job; opening it shows the run's suggestions.
  await page.getByTestId("task-toggle").click();
  const line = page.getByTestId("task-panel").locator(".task-line").filter({ hasText: "秘书分析" }).first();
  await line.locator(".task-line__status").filter({ hasText: "已完成" }).waitFor();
  await line.click();
  await page.getByTestId("review-queue").waitFor();
  assert.equal(await page.getByTestId("review-run-filter").inputValue(), String(run));

  // The saved answer and the coverage of that run, from the Settings run list.
  await open_view(page, "settings");
  const row = page.getByTestId(`analysis-run-${run}`);
  await row.getByRole("button", { name: new RegExp(`^第 ${run} 次 · 手动`) }).click();
  const coverage = row.getByTestId("analysis-coverage");
  await coverage.locator("summary").filter({ hasText: /^本轮资料范围 · 已读 \d+ 份 · 其中节选 \d+ 份/ }).waitFor();
  const saved = row.getByTestId("retained-analysis-output");
  await saved.locator(":scope > summary").filter({ hasText: new RegExp(`^查看本次完整分析 ?#${run}$`) }).click();
  await saved.getByRole("heading", { name: "分析摘要" }).waitFor();
  await saved.getByText("E2E 入组进展需要跟进").first().waitFor();
  await saved.getByText("查看原始回答").click();
  assert.ok((await saved.locator("pre").textContent()).startsWith("```json"));

  // Today's secretary box lists the new file by name and kind of change.
  await open_view(page, "today");
  const card = page.getByTestId("dashboard-secretary-card");
  await card.locator(":scope > summary").click();
  const changes = card.getByTestId("dashboard-file-changes");
  await changes.locator("summary").filter({ hasText: "查看目录变化" }).click();
  // Its newest change names the kind: the watcher may have seen the write after the creation.
  const newest = sql(`SELECT event_type FROM activity_events WHERE path = '${join(folder, "新资料.md")}' ORDER BY timestamp DESC, id DESC LIMIT 1`);
  const label = { "file.created": "新建", "file.modified": "修改" }[newest];
  assert.ok(label, newest);
  await changes.getByText(`新资料.md · ${label}`, { exact: true }).waitFor();
});
