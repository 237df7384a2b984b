import { describe, expect, it } from "vitest";
import {
  answer_plain_text, at_query, document_heading, document_of, document_plain_text, scope_ids, stored_text, type ReadableDocument, type Turn,
} from "./qa_rules";

const turn = (fields: Partial<Turn>): Turn => ({
  id: 1, session_id: 1, question: "q", scope_json: "[]", status: "completed", answer_json: null, evidence_json: null,
  error: null, created_at: 0, ...fields,
});

const doc: ReadableDocument = {
  schema_version: "qalo.readable.v1",
  title: "**周报**",
  sections: [{
    title: "回答",
    blocks: [
      { type: "paragraph", content: { text: "事实一", basis: "fact", citations: [] } },
      { type: "numbered", items: [{ text: "推一", basis: "inference", citations: [] }, { text: "议二", basis: "suggestion", citations: [] }] },
      { type: "table", columns: ["A", "B"], rows: [[{ text: "x", basis: "Fact", citations: [] }, { text: "y", basis: "fact", citations: [] }]] },
    ],
  }],
};

describe("qa rules", () => {
  it("finds the document of a turn, its own first", () => {
    expect(document_of(turn({ answer_json: JSON.stringify({ claims: [], gaps: [], document: doc }) }))).toEqual(doc);
    expect(document_of(turn({ document: { ...doc, title: "own" }, answer_json: JSON.stringify({ claims: [], document: doc }) }))?.title).toBe("own");
    expect(document_of(turn({ answer_json: "not json" }))).toBeNull();
  });

  it("writes documents and answers as plain text", () => {
    expect(document_plain_text(doc)).toBe("周报\n\n回答\n事实一\n1. [推断] 推一\n2. [建议] 议二\nA | B\n[待核实] x | y");
    const answer = { claims: [{ text: "甲", basis: "fact", citations: [] }, { text: "乙", basis: "inference", citations: [] }], gaps: ["丙"] };
    expect(answer_plain_text(answer, "zh-CN")).toBe("甲\n\n推断：乙\n\n尚不确定 / 资料缺口：\n丙");
    expect(answer_plain_text({ claims: [], gaps: ["g"] }, "en-US")).toBe("Uncertain / missing:\ng");
  });

  it.each([
    ["word @Al", 8, { start: 5, query: "Al" }],
    ["@", 1, { start: 0, query: "" }],
    ["mail@Al", 7, null],
    ["a @b\nc", 6, null],
    ["a @b@c", 6, null],
  ])("reads the @ query of %j", (text, caret, expected) => {
    expect(at_query(text as string, caret as number)).toEqual(expected);
  });

  it("keeps only positive ids of a scope", () => {
    expect(scope_ids("[3,7,-1,1.5]")).toEqual([3, 7]);
    expect(scope_ids("{")).toEqual([]);
  });

  it.each([
    ["回答", "en-US", "Answer"],
    ["尚待补充", "en-US", "Still to clarify"],
    ["回答", "zh-CN", "回答"],
    ["回答已保留，格式或依据需要核对：引文与原始记录不匹配。上述内容未经验证，请勿直接视为已证实事实。", "en-US",
      "The answer was kept, but its format or evidence needs checking: a quote does not match its source. The content above is unverified; do not treat it as established fact."],
    ["模型自己的回答", "en-US", "模型自己的回答"],
  ])("shows the stored text %j in %s", (text, lang, expected) => {
    expect(stored_text(text, lang)).toBe(expected);
  });

  it("drops a document title that repeats the question", () => {
    expect(document_heading({ ...doc, title: " 评审会议  是什么时候？" }, "评审会议 是什么时候？")).toBeNull();
    expect(document_heading(doc, "别的问题")).toBe("**周报**");
  });
});
