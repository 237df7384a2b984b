import { describe, expect, it } from "vitest";
import type { AnalysisRun } from "../../api/analysis";
import type { AiProposal } from "../../api/confirmation";
import { backend_text } from "../../i18n/backend";
import type { MessageKey } from "../../i18n/zh-CN";
import { translate, type Params } from "../../services/i18n";
import { full_time_text } from "../../services/local_time";
import { run_state, shown_run, start_failure_shown } from "./analysis_status";

const run = (id: number, fields: Partial<AnalysisRun> = {}): AnalysisRun => ({
  id, trigger: "manual", status: "completed", started_at: 100, finished_at: 200, summary: null,
  error_code: null, error_message: null, source_counts_json: null, ...fields,
});
const proposal = (id: number, fields: Partial<AiProposal> = {}) => ({
  id, analysis_run_id: 3, status: "pending", deferred_at: null, work_id: null, suggested_work_id: null, ...fields,
}) as AiProposal;
const zh = (key: MessageKey, params?: Params) => translate(key, params, "zh-CN");
// A route refusal as the analysis stores it, and a failure that kept only its code.
const failed_route = run(3, { status: "failed", error_code: "route_unavailable", error_message: "配置错误: 未配置任务路由: global_analysis" });
const failed_bare = run(3, { status: "failed", error_code: "provider_failed" });

describe("the analysis the status panel speaks of", () => {
  const runs = [run(5, { status: "reused" }), run(4), run(3)];
  it.each([
    ["the newest that was not reused", "all", undefined, 4],
    ["with a work, the newest with proposals in view", "all", 7, 3],
    ["the chosen run, reused or not", "5", undefined, 5],
    ["none for a run that is not listed", "9", undefined, null],
  ] as const)("is %s", (_name, filter, work, expected) => {
    expect(shown_run(runs, filter, [proposal(1, { work_id: 7 })], work)?.id ?? null).toBe(expected);
  });
});

describe("the status line", () => {
  const considered = [proposal(1), proposal(2), proposal(3, { deferred_at: 150 }), proposal(4, { analysis_run_id: 9 })];
  const at = full_time_text(200);
  it.each([
    ["no run", null, "尚未执行秘书综合分析", "", false],
    ["a failed run, its message with the task named as in Settings", failed_route,
      "最近一次秘书分析失败，尚未生成待确认事项", "未配置任务路由: 全局分析", true],
    ["a failed run without a message, a sentence instead of its code", failed_bare,
      "最近一次秘书分析失败，尚未生成待确认事项", "未记录具体原因", true],
    ["a completed run, its pending and not deferred proposals", run(3), "最近一次秘书分析已完成", `本次分析生成 2 条待确认建议 · ${at}`, false],
    ["a completed run without proposals", run(8), "最近一次秘书分析已完成", `本次分析没有生成新的待确认建议 · ${at}`, false],
    ["a run kept with notes, its note", run(3, { error_code: "output_needs_review", error_message: "2 项提示待核对" }),
      "最近一次秘书分析已完成", `2 项提示待核对 · ${at}`, false],
    ["a running run, its number and start", run(6, { status: "running", finished_at: null }), "秘书正在综合分析工作台信息", `#6 · ${full_time_text(100)}`, true],
  ] as const)("for %s", (_name, shown, heading, detail, open) => {
    const state = run_state(shown, considered, zh);
    // The panel shows the detail through the back end's text function.
    expect([state.heading, backend_text(state.detail, "zh-CN"), state.open]).toEqual([heading, detail, open]);
  });

  it("tells a failed run whose retry is under way as running, not as its old failure", () => {
    const state = run_state(failed_route, considered, zh, true);
    expect(state).toEqual({ heading: "正在重试这次整理", detail: "#3", failed: false, open: true });
  });

  it.each([
    ["a failed run's task", failed_route, "No model is chosen for “Global analysis”"],
    ["a failed run without a message", failed_bare, "No reason was recorded"],
  ] as const)("in English, for %s", (_name, shown, detail) => {
    const state = run_state(shown, considered, (key, params) => translate(key, params, "en-US"));
    expect(backend_text(state.detail, "en-US")).toBe(detail);
  });
});

describe("a failed start beside the button", () => {
  const kept = run(7, { status: "failed", error_code: "output_unreadable", error_message: "回答已保留，但其中没有可读取的建议；本轮未计入，可以重试本次分析。" });
  it.each([
    ["the run's line tells it already", "分析运行 #7 失败：回答已保留，但其中没有可读取的建议；本轮未计入，可以重试本次分析。", kept, false],
    ["the start made no run and an older run failed for another reason", "配置错误: 未配置任务路由: global_analysis", kept, true],
    ["the run in view did not fail", "分析运行 #7 失败：回答已保留", run(7), true],
    ["no run yet", "数据库正忙，请稍后重试", null, true],
    ["nothing failed", "", kept, false],
  ] as const)("when %s", (_name, failure, shown, expected) => {
    expect(start_failure_shown(failure, shown)).toBe(expected);
  });
});
