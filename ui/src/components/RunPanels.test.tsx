// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AnalysisRun } from "../api/analysis";
import { jobs, type Job } from "../services/jobs";
import { fake_backend } from "../services/test_backend";
import { language, type Language } from "../services/language";
import { RunRetry, SavedAnswerPanel } from "./RunPanels";

afterEach(() => {
  cleanup();
  jobs.set([]);
  language.set("zh-CN");
});

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

// What needs checking in a saved answer is the back end's text, or that text by its code, read in
// the page's language.
describe("the saved answer's notes", () => {
  const unstructured = "回答已保留，以下内容需要核对：回答使用了非结构化格式，尚无法自动识别建议字段";
  const field = {
    code: "analysis.field_evidence_missing",
    params: { field: "priority" },
    text: "回答已保留，以下内容需要核对：“优先级”缺少可核验依据",
  };
  it.each([
    ["zh-CN", unstructured, unstructured],
    ["en-US", unstructured, "The answer was kept; this needs checking: the answer is not structured, so its suggestion fields cannot be recognized"],
    ["zh-CN", field, "回答已保留，以下内容需要核对：“优先级”缺少可核验依据"],
    ["en-US", field, "The answer was kept; this needs checking: “Priority” has no evidence that can be verified"],
  ] as [Language, unknown, string][])("in %s", async (lang, stored, shown) => {
    language.set(lang);
    fake_backend((cmd) =>
      cmd === "get_analysis_output"
        ? { run_id: 7, raw_output: "今天没有什么需要整理的。", warnings_json: JSON.stringify([stored]), created_at: 1, status: "kept" }
        : null,
    );
    render(<SavedAnswerPanel runId={7} refreshKey={0} />);
    await settle();
    expect(screen.getByTestId("analysis-warnings").textContent).toBe(shown);
  });
});

// A retry is paid for once: a run that was retried, or whose retry runs, offers none of its own.
describe("what a run offers beside its message", () => {
  const run = (fields: Partial<AnalysisRun>): AnalysisRun => ({
    id: 4, trigger: "manual", status: "failed", started_at: 1, finished_at: 2, summary: null, error_code: "provider_failed",
    error_message: "x", source_counts_json: null, ...fields,
  });
  const retry_job = (status: string, runId: number): Job => ({
    id: 30, command: "retry_analysis_run", args: { runId }, status, result: null, error: null, created_at: 1,
  });
  it.each([
    ["a failed run: its retry", run({}), [], "重试"],
    ["a retried run: where its retry is", run({ retried_by: 9 }), [], "已重试，查看分析 #9"],
    ["a run whose retry runs: that it runs", run({}), [retry_job("running", 4)], "正在重试…"],
    ["a run whose retry ended: its retry's place comes from the list", run({ retried_by: 9 }), [retry_job("completed", 4)], "已重试，查看分析 #9"],
    ["another run's running retry changes nothing", run({}), [retry_job("running", 5)], "重试"],
    ["a completed run: nothing", run({ status: "completed" }), [], ""],
  ] as [string, AnalysisRun, Job[], string][])("for %s", (_name, shown, list, text) => {
    jobs.set(list);
    const { container } = render(<RunRetry run={shown} onOpen={() => {}} onDone={() => {}} />);
    expect(container.textContent).toBe(text);
  });

  it("opens the retry that answered for the run", () => {
    const open = vi.fn();
    render(<RunRetry run={run({ retried_by: 9 })} onOpen={open} onDone={() => {}} />);
    act(() => screen.getByTestId("retried-run-4").click());
    expect(open).toHaveBeenCalledWith(9);
  });
});
