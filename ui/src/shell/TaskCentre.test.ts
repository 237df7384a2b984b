import { describe, expect, it } from "vitest";
import type { Job } from "../services/jobs";
import type { Destination } from "./navigation";
import { line_destination } from "./TaskCentre";
import { progress_parts, progress_text, retry_request } from "./job_labels";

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
