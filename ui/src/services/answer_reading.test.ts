import { describe, expect, it } from "vitest";
import { full_time_text } from "./local_time";
import { answer_sections, type AnswerNames } from "./answer_reading";

const names: AnswerNames = { works: new Map([[3, "真实世界研究"]]), experts: new Map([[8, "李医生"]]) };
const due = 1797681600;

const answer = JSON.stringify({
  summary: "• 两件事",
  proposals: [
    {
      kind: "task", operation: "create", target_id: null, work_id: 3, workspace_id: 2, title: "提交伦理申请",
      payload: {
        title: "提交伦理申请", priority: "high", status: "next", due_at: due, clinical_relation_revision: 4,
        field_evidence: { due_at: { snapshot_path: "/brief/tasks/0/title", quote: "月底前提交", basis: "explicit" } },
      },
      reason: "伦理委员会月底截止", source_refs: [{ source_type: "work", entity_id: 3, workspace_id: null, timestamp: due }],
      confidence: 0.7,
    },
    { kind: "kol_insight", operation: "update", target_id: 12, work_id: null, payload: { expert_id: 8, observation: "关注入组" } },
  ],
  run_id: 44,
});

describe("the saved answer as a reader sees it", () => {
  it("names what each suggestion does, on which record, when and why, without the program's ids", () => {
    const [summary, first, second, ...rest] = answer_sections(answer, names, "zh-CN");
    expect(summary).toEqual({ title: "分析摘要", text: "• 两件事" });
    expect(first?.title).toBe("1. 提交伦理申请");
    expect(first?.text.split("\n")).toEqual([
      "建议：新建 · 任务计划", "所属项目：「真实世界研究」", "优先级：高", "状态：下一步", `截止时间：${full_time_text(due)}`,
      "整理依据：伦理委员会月底截止", "模型自报置信度：70%", "模型提供的来源（待核对）：", `• 项目 · 「真实世界研究」 · ${full_time_text(due)}`,
      "字段依据（待核对）：", "• 截止时间：“月底前提交” · 原文明确写出",
    ]);
    expect(second).toEqual({ title: "2. 模型建议", text: "建议：更新 · 专家洞察\n专家：李医生\n观察：关注入组" });
    // Only ids were left over, and those a reader does not need.
    expect(rest).toEqual([]);
    const all = JSON.stringify([summary, first, second]);
    for (const internal of ["snapshot_path", "/brief/", "workspace", "revision", String(due), "target_id", "44"]) {
      expect(all).not.toContain(internal);
    }
  });

  it("speaks the page's language, labels included", () => {
    const sections = answer_sections(answer, names, "en-US");
    expect(sections.map((s) => s.title)).toEqual(["Summary", "1. 提交伦理申请", "2. Suggestion"]);
    expect(sections[1]?.text).toContain("Priority: High");
    expect(sections[1]?.text).toContain("Project: “真实世界研究”");
    expect(sections.map((s) => s.text).join("\n")).not.toMatch(/[：]|分析摘要|整理依据|建议/);
  });

  it("says a record is no longer listed instead of showing its id", () => {
    const raw = JSON.stringify({ proposals: [{ kind: "task", operation: "create", work_id: 99, title: "x" }] });
    expect(answer_sections(raw, names, "zh-CN")[0]?.text).toBe("建议：新建 · 任务计划\n所属项目：（项目已不在列表中）");
  });

  it.each([
    ["prose stays whole", "今天没有新事项。", [{ title: null, text: "今天没有新事项。" }]],
    ["an empty answer has no sections", "", []],
    ["a fenced answer is read inside its fence", "```JSON\n{\"proposals\":[],\"notes\":[\"a\",null,\"\"]}\n```",
      [{ title: "其他内容", text: "补充说明：a" }]],
    ["an object without suggestions is written out", JSON.stringify({ summary: "s", run_id: 3 }), [{ title: null, text: "分析摘要：s" }]],
  ] as const)("%s", (_name, raw, expected) => {
    expect(answer_sections(raw, names, "zh-CN")).toEqual(expected);
  });
});
