import { describe, expect, it } from "vitest";
import type { Job } from "../services/jobs";
import type { Destination } from "../services/navigation";
import { line_destination } from "./TaskCentre";
import { progress_parts, progress_text, retried_by, retry_request } from "./job_labels";

function job(command: string, status: string, error: string | null, result: unknown): Job {
  return { id: 7, command, args: { workId: 3 }, status, result, error, created_at: 0 };
}

describe("a task-centre line", () => {
  const cases: [string, Job, Destination | null][] = [
    ["an analysis with notes to review opens its run among the recent analyses",
      job("run_analysis_now", "completed", "3 项提示待核对", 41), { view: "settings", runId: 41 }],
    ["an inbox note organized with notes likewise", job("organize_inbox_item", "completed", "1 项提示待核对", 42), { view: "settings", runId: 42 }],
    ["an analysis without notes opens its suggestions", job("run_analysis_now", "completed", null, 41),
      { view: "matters", section: "review", workId: 3, runId: 41 }],
    ["a failed analysis opens the run its failure names", job("run_analysis_now", "failed", "分析运行 #40 失败：回答已保留，可以重试本次分析。", null),
      { view: "matters", section: "review", workId: 3, runId: 40 }],
    ["a failed project organisation likewise", job("start_workspace_work_draft", "interrupted", "项目整理 #9 失败：超时", null),
      { view: "matters", section: "review", workId: 3, runId: 9 }],
    ["an analysis that failed before its run has no place to open", job("run_analysis_now", "failed", "超时", null), null],
    ["a failed report opens the report its failure names", job("generate_report", "failed", "报告 #12 生成失败：超时", null), { view: "reports", id: 12 }],
    ["a failed translation opens the translation", job("translate_text", "failed", "分析运行 #40 失败：x", null), { view: "translation" }],
    ["another kind with a note keeps its own place", job("ask_workbench", "completed", "待核对", { session_id: 5 }), { view: "qa", id: 5 }],
  ];
  it.each(cases)("%s", (_name, finished, expected) => {
    expect(line_destination(finished)).toEqual(expected);
  });
});

describe("the retry of a task-centre line", () => {
  const cases: [string, Job, ReturnType<typeof retry_request>][] = [
    ["retries the run a failed analysis names", job("organize_inbox_item", "failed", "分析运行 #40 失败：可以重试本次分析。", null),
      { command: "retry_analysis_run", args: { runId: 40 } }],
    ["retries the report a failed report names", job("retry_report", "failed", "报告 #12 生成失败：超时", null),
      { command: "retry_report", args: { reportId: 12 } }],
    ["starts the same request when no record was made", job("run_analysis_now", "interrupted", "应用已退出", null),
      { command: "run_analysis_now", args: { workId: 3 } }],
    ["reads a run only from an analysis", job("translate_text", "failed", "分析运行 #40 失败：x", null),
      { command: "translate_text", args: { workId: 3 } }],
    ["offers nothing for a job that finished", job("run_analysis_now", "completed", "3 项提示待核对", 41), null],
    ["offers nothing while it runs", job("generate_report", "running", null, null), null],
  ];
  it.each(cases)("%s", (_name, line, expected) => {
    expect(retry_request(line)).toEqual(expected);
  });
});

// A line that was retried points to its retry instead of offering a second, paid one.
describe("the retry a task-centre line already had", () => {
  const line = (id: number, command: string, status: string, error: string | null, args: Job["args"]): Job =>
    ({ id, command, args, status, result: null, error, created_at: 0 });
  const failed_run = line(7, "run_analysis_now", "failed", "分析运行 #40 失败：超时", { trigger: "manual" });
  const failed_text = line(7, "translate_text", "failed", "超时", { text: "a", target: "en" });
  const cases: [string, Job, Job[], number | undefined][] = [
    ["a retry of the run it made, started anywhere", failed_run, [line(9, "retry_analysis_run", "completed", null, { runId: 40 })], 9],
    ["a retry of the run that failed after making its own run", failed_run,
      [line(9, "retry_analysis_run", "failed", "分析运行 #41 失败：超时", { runId: 40 })], 9],
    ["not a retry that was refused before it made a run", failed_run,
      [line(9, "retry_analysis_run", "failed", "这次分析已经重试过，请查看重试的分析 #41", { runId: 40 })], undefined],
    ["for a refused retry, the retry that had answered for the run", line(11, "retry_analysis_run", "failed",
      "这次分析已经重试过，请查看重试的分析 #41", { runId: 40 }), [line(9, "retry_analysis_run", "completed", null, { runId: 40 })], 9],
    ["not a retry of another run", failed_run, [line(9, "retry_analysis_run", "running", null, { runId: 39 })], undefined],
    ["the same request made later, its members in another order", failed_text,
      [line(9, "translate_text", "running", null, { target: "en", text: "a" })], 9],
    ["not the same request made earlier", failed_text, [line(5, "translate_text", "completed", null, { text: "a", target: "en" })], undefined],
    ["nothing for a job that finished", line(7, "translate_text", "completed", null, {}), [line(9, "translate_text", "completed", null, {})], undefined],
  ];
  it.each(cases)("%s", (_name, shown, others, expected) => {
    expect(retried_by(shown, [shown, ...others])?.id).toBe(expected);
  });
});

describe("a running job's progress", () => {
  const running = (progress: Job["progress"], status = "running"): Job => ({ ...job("import_kol_materials", status, null, null), progress });
  const cases: [string, Job, string, string][] = [
    ["names the file and its place", running({ stage: "reading", file: "手册.pdf", index: 2, total: 5 }), "正在读取 手册.pdf（2/5）", "Reading 手册.pdf (2 of 5)"],
    ["says when the model reads it", running({ stage: "model", file: "a.png", index: 1, total: 1 }), "模型正在读取 a.png（1/1）", "Model reading a.png (1 of 1)"],
    ["counts the files being saved", running({ stage: "saving", total: 3 }), "正在保存 3 份资料", "Saving 3 file(s)"],
    ["shows nothing once finished", running({ stage: "reading", file: "a.pdf", index: 1, total: 1 }, "completed"), "", ""],
    ["shows nothing for an unknown stage", running({ stage: "later" }), "", ""],
  ];
  it.each(cases)("%s", (_name, line, zh, en) => {
    expect(progress_text(line, "zh-CN")).toBe(zh);
    expect(progress_text(line, "en-US")).toBe(en);
  });
  it("keeps the count apart from a name the panel may cut", () => {
    const line = running({ stage: "reading", file: "一个很长很长的文件名称.pdf", index: 12, total: 40 });
    expect(progress_parts(line, "zh-CN")).toEqual({ what: "正在读取 一个很长很长的文件名称.pdf", count: "（12/40）" });
  });
});
