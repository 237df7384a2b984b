import { describe, expect, it } from "vitest";
import { correction_args, entry_label, forget_args, kind_label } from "./memory_rules";

describe("classification memory dialog", () => {
  it("shows the decision total only when there is one", () => {
    expect(entry_label(0, false)).toBe("分类记忆与撤销");
    expect(entry_label(3, false)).toBe("分类记忆与撤销 · 3");
    expect(entry_label(2, true)).toBe("Memory & undo · 2");
  });

  it("labels the seven kinds and shows any other as it is", () => {
    expect(kind_label("resume_point", false)).toBe("项目进展");
    expect(kind_label("kol_insight", true)).toBe("Expert insight");
    expect(kind_label("project", false)).toBe("project");
  });

  it("a correction without a chosen kind sends the suggested one; forgetting sends none", () => {
    const memory = { id: 4, updated_at: 99, suggested_kind: "task" };
    expect(correction_args(memory, null, null)).toEqual({ id: 4, expectedUpdatedAt: 99, preferredKind: "task", workId: null });
    expect(correction_args(memory, "waiting", 7)).toEqual({ id: 4, expectedUpdatedAt: 99, preferredKind: "waiting", workId: 7 });
    expect(forget_args(memory)).toEqual({ id: 4, expectedUpdatedAt: 99, preferredKind: null, workId: null });
  });
});
