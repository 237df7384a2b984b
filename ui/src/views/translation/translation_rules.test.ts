import { describe, expect, it } from "vitest";
import type { Job } from "../../services/jobs";
import { direction_label, job_outcome, latest_translation, translation_running } from "./translation_rules";

const job = (id: number, extra: Partial<Job> = {}): Job => ({
  id, command: "translate_text", args: { input: "你好", style: "written" }, status: "completed",
  result: "Hello", error: null, created_at: id, ...extra,
});

describe("translation direction", () => {
  it.each([
    ["", "en-to-zh"],
    ["hello 你好", "zh-to-en"],
    ["hello world 你好", "en-to-zh"],
    ["!?。，", "en-to-zh"],
    ["abcd 中", "zh-to-en"],
    ["abcd1 中", "en-to-zh"],
  ])("%j reads as %s", (source, label) => expect(direction_label(source)).toBe(label));
});

describe("following the job list", () => {
  const list = [job(3, { command: "ask_workbench", status: "running" }), job(2), job(1, { args: { input: "旧", style: "written" } })];

  it("takes the newest translation and sees only translations running", () => {
    expect(latest_translation(list)?.id).toBe(2);
    expect(translation_running(list)).toBe(false);
    expect(translation_running([job(4, { status: "running" })])).toBe(true);
  });

  it.each([
    ["a matching result", job(2), "你好", "written", { result: "Hello" }],
    ["a refused answer is a result", job(2, { result: "翻译结果待核对：x\n\ny" }), "你好", "written", { result: "翻译结果待核对：x\n\ny" }],
    ["another style", job(2), "你好", "spoken", null],
    ["another text", job(2), "你好 ", "written", null],
    ["a failure", job(2, { status: "failed", result: null, error: "翻译模型未配置 API Key" }), "你好", "written", { error: "翻译模型未配置 API Key" }],
    ["still running", job(2, { status: "running", result: null }), "你好", "written", null],
  ] as const)("%s", (_name, j, source, style, outcome) => {
    expect(job_outcome(j, source, style)).toEqual(outcome);
  });
});
