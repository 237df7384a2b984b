import { describe, expect, it } from "vitest";
import type { Job } from "../../services/jobs";
import { direction_label, job_outcome, translation_running } from "./translation_rules";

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

describe("a translation job", () => {
  it("counts as running only when it is a translation", () => {
    expect(translation_running([job(3, { command: "ask_workbench", status: "running" }), job(2)])).toBe(false);
    expect(translation_running([job(4, { status: "running" })])).toBe(true);
  });

  it.each([
    ["a result", job(2), { result: "Hello" }],
    ["a refused answer is a result", job(2, { result: "翻译结果待核对：x\n\ny" }), { result: "翻译结果待核对：x\n\ny" }],
    ["a failure", job(2, { status: "failed", result: null, error: "翻译模型未配置 API Key" }), { error: "翻译模型未配置 API Key" }],
    ["still running", job(2, { status: "running", result: null }), null],
  ] as const)("shows %s", (_name, j, outcome) => {
    expect(job_outcome(j)).toEqual(outcome);
  });
});
