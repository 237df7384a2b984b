import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { answer_command, artifacts_dir, session } from "../session.mjs";
import { calls, fake_vendor, open_view, remove_first_connection, reset_frame, route_task, set_language, sql } from "./helpers.mjs";

const UNREADABLE = "回答已保留，但其中没有可读取的建议；本轮未计入，可以重试本次分析。";
const ANSWER = JSON.stringify({ summary: "• E2E 重试后的分析", proposals: [] });

const navigate = (page, detail) => page.evaluate((detail) => window.dispatchEvent(new CustomEvent("dashboard:navigate", { detail })), detail);
const newest_run = () => Number(sql("SELECT id FROM analysis_runs ORDER BY id DESC LIMIT 1"));

async function until(check, what, ms = 30000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// One screenshot per window size and language, each after `show` has put the part in view.
async function screenshots(page, name, show) {
  try {
    for (const [width, height] of [[1024, 640], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      for (const lang of ["zh-CN", "en-US"]) {
        await set_language(page, lang);
        await show(lang);
        await page.screenshot({ path: join(artifacts_dir(), `${name}-${lang}-${width}x${height}.png`) });
      }
    }
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
    await set_language(page, "zh-CN");
  }
}

async function open_panel(page) {
  const panel = page.getByTestId("analysis-status");
  if ((await panel.getAttribute("open")) === null) await panel.locator(":scope > summary").click();
  return panel;
}

test("the review's status panel says an analysis failed, keeps its answer and retries it beside the message", async (t) => {
  let asked = 0;
  const vendor = await fake_vendor(() => ({ status: 200, content: ++asked === 1 ? "今天没有什么需要整理的。" : ANSWER }));
  t.after(vendor.close);
  const { page } = await session();
  await reset_frame(page);
  await route_task(page, vendor.base, "global_analysis", "sk-retry");
  t.after(() => remove_first_connection(page));
  await calls(page, [["create_task", { title: "E2E 重试要读的任务" }]]);

  await navigate(page, { view: "matters", section: "review" });
  const panel = await open_panel(page);
  await panel.getByRole("button", { name: "全局交给秘书整理一遍" }).click();
  const state = panel.getByTestId("analysis-status-state");
  await state.getByText("最近一次秘书分析失败，尚未生成待确认事项").waitFor({ timeout: 30000 });
  await state.getByText(UNREADABLE, { exact: true }).waitFor();
  const failed = newest_run();
  assert.equal(sql(`SELECT status || ':' || error_code FROM analysis_runs WHERE id = ${failed}`), "failed:output_unreadable");
  // The answer that could not be read is kept beside it.
  await panel.getByTestId("retained-analysis-output").locator(":scope > summary").filter({ hasText: `#${failed}` }).waitFor();
  await screenshots(page, "review-status-failed", async (lang) => {
    await state.getByText(lang === "zh-CN" ? "最近一次秘书分析失败" : "The latest secretary analysis failed").waitFor();
    await panel.scrollIntoViewIfNeeded();
  });

  await state.getByTestId(`retry-run-${failed}`).click();
  await state.getByText("最近一次秘书分析已完成").waitFor({ timeout: 30000 });
  await state.getByText(/^本次分析没有生成新的待确认建议 · \d{4}-\d\d-\d\d \d\d:\d\d$/).waitFor();
  const retried = newest_run();
  assert.equal(sql(`SELECT trigger || ':' || status FROM analysis_runs WHERE id = ${retried}`), "retry:completed");
  // The panel stays open for the outcome the user asked for.
  assert.notEqual(await panel.getAttribute("open"), null);
  await screenshots(page, "review-status-completed", async () => panel.scrollIntoViewIfNeeded());
});

test("a failed analysis in the task centre opens its run and has its retry; so has its row in Settings", async (t) => {
  // The first answer cannot be read, which fails a run of this test's own; every later one can.
  let answers = 0;
  const vendor = await fake_vendor(() => ({ status: 200, content: ++answers === 1 ? "今天没有什么需要整理的。" : ANSWER }));
  t.after(vendor.close);
  const { page } = await session();
  await reset_frame(page);
  await route_task(page, vendor.base, "global_analysis", "sk-retry");
  t.after(() => remove_first_connection(page));
  await calls(page, [["create_task", { title: "E2E 任务中心重试要读的任务" }]]);
  const [started] = await calls(page, [["start_ai_job", { request: { command: "run_analysis_now", args: { trigger: "manual" } } }]]);
  await until(() => sql(`SELECT status FROM ai_jobs WHERE id = ${started.id}`) !== "running", "the failing analysis");
  const failed = newest_run();
  assert.equal(sql(`SELECT error_code FROM analysis_runs WHERE id = ${failed}`), "output_unreadable");

  await page.getByTestId("task-toggle").click();
  // The failure reads in the page's language.
  const item = page.getByTestId("task-panel").locator("li")
    .filter({ hasText: new RegExp(`分析运行 #${failed} 失败：${UNREADABLE}|Analysis run #${failed} failed: `) });
  await item.locator(".task-line.is-failed .task-line__status").filter({ hasText: "失败" }).waitFor();
  // Changing the language is a click outside the panel, which closes it.
  await screenshots(page, "task-centre-failed", async (lang) => {
    if (!(await page.getByTestId("task-panel").isVisible())) await page.getByTestId("task-toggle").click();
    await item.getByTestId("task-retry").filter({ hasText: lang === "zh-CN" ? "重试" : "Retry" }).waitFor();
  });
  if (!(await page.getByTestId("task-panel").isVisible())) await page.getByTestId("task-toggle").click();
  await item.locator(".task-line").click();
  await page.getByTestId("review-queue").waitFor();
  assert.equal(await page.getByTestId("review-run-filter").inputValue(), String(failed));
  const panel = page.getByTestId("analysis-status");
  await panel.getByTestId("analysis-status-state").getByText(UNREADABLE, { exact: true }).waitFor();
  // A retry from the chosen run moves the filter on to the run it made.
  await panel.getByTestId(`retry-run-${failed}`).click();
  await panel.getByTestId("analysis-status-state").getByText("最近一次秘书分析已完成").waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId("review-run-filter").inputValue(), String(newest_run()));

  // Once retried, the run is answered for: its task-centre line points to the retry and offers none.
  if (!(await page.getByTestId("task-panel").isVisible())) await page.getByTestId("task-toggle").click();
  await item.getByTestId("task-retried").waitFor();
  assert.equal(await item.getByTestId("task-retry").count(), 0);
  await screenshots(page, "task-centre-retried", async () => {
    if (!(await page.getByTestId("task-panel").isVisible())) await page.getByTestId("task-toggle").click();
    await item.getByTestId("task-retried").waitFor();
  });
  if (!(await page.getByTestId("task-panel").isVisible())) await page.getByTestId("task-toggle").click();
  await page.keyboard.press("Escape");

  // A second retry, however it is asked for, is refused before the vendor is asked.
  const asked = vendor.seen.filter((r) => r.method === "POST").length;
  const [second] = await calls(page, [["start_ai_job", { request: { command: "retry_analysis_run", args: { runId: failed } } }]]);
  await until(() => sql(`SELECT status FROM ai_jobs WHERE id = ${second.id}`) !== "running", "the refused retry");
  assert.match(sql(`SELECT status || ':' || error FROM ai_jobs WHERE id = ${second.id}`), /^failed:.*这次分析已经重试过，请查看重试的分析 #\d+/);
  assert.equal(vendor.seen.filter((r) => r.method === "POST").length, asked);

  await open_view(page, "settings");
  const row = page.getByTestId(`analysis-run-${failed}`);
  await screenshots(page, "settings-run-retried", async () => row.scrollIntoViewIfNeeded());
  assert.equal(await row.getByTestId(`retry-run-${failed}`).count(), 0);
  await row.getByTestId(`retried-run-${failed}`).click();
  await page.getByTestId(`analysis-run-${newest_run()}`).getByTestId("retained-analysis-output").waitFor();
});

test("a report kept in the wrong format is listed as kept and unchecked", async (t) => {
  const vendor = await fake_vendor(() => ({ status: 200, content: "本周一切顺利，没有要写的。" }));
  t.after(vendor.close);
  const { page } = await session();
  await reset_frame(page);
  await route_task(page, vendor.base, "weekly_report", "sk-unchecked");
  t.after(() => remove_first_connection(page));
  await open_view(page, "reports");
  const view = page.getByTestId("view-reports");
  await view.getByTestId("reports-generate-weekly").click();
  const entry = view.getByTestId("reports-entry").filter({ hasText: "已保留 · 未核对" }).first();
  await entry.waitFor({ timeout: 30000 });
  assert.equal(sql(`SELECT json_extract(structured_json, '$.review_required') FROM reports ORDER BY id DESC LIMIT 1`), "1");
  await screenshots(page, "reports-unchecked", async (lang) => {
    await view.getByTestId("reports-entry").filter({ hasText: lang === "zh-CN" ? "已保留 · 未核对" : "Kept · unchecked" }).first().waitFor();
  });
});

test("a running translation does not show the one before it as its result", async () => {
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  const job = { id: 990001, command: "translate_text", args: { input: "E2E 运行中的翻译", style: "written" }, status: "running",
    result: null, error: null, created_at: Math.floor(Date.now() / 1000), finished_at: null };
  const current = { ...job };
  await open_view(page, "translation");
  await page.getByTestId("translation-source").fill("E2E 运行中的翻译");
  // The job is listed only once it is started: listed before the click, a poll landing first
  // would show it running, and the view would rightly refuse a second translation.
  let started = false;
  const restores = [
    answer_command(state, "start_ai_job", () => {
      started = true;
      return { ok: current };
    }),
    answer_command(state, "get_ai_job", () => ({ ok: current })),
    answer_command(state, "list_ai_jobs", () => ({ ok: started ? [current] : [] })),
  ];
  try {
    const result = page.getByTestId("translation-result");
    await page.getByTestId("translation-translate").click();
    await result.getByText("正在翻译…", { exact: true }).waitFor();
    await screenshots(page, "translation-running", async (lang) => {
      await result.getByText(lang === "zh-CN" ? "正在翻译…" : "Translating…", { exact: true }).waitFor();
    });
    Object.assign(current, { status: "completed", result: "E2E translation in progress", finished_at: job.created_at });
    await result.getByText("E2E translation in progress", { exact: true }).waitFor();
  } finally {
    for (const restore of restores) restore();
  }
  await page.getByTestId("translation-clear").click();
});
