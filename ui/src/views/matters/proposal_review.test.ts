import { describe, expect, it } from "vitest";
import type { AiProposal } from "../../api/confirmation";
import {
  category_choice, changed_fields, display_status, filter_by_run, group_blocker, merge_proposals, proposal_summary, run_options,
  shown_error, with_category, with_time,
} from "./proposal_review";

function proposal(fields: Partial<AiProposal>): AiProposal {
  return {
    id: 1, analysis_run_id: null, kind: "task", suggested_kind: "task", operation: "create", target_id: null,
    work_id: null, suggested_work_id: null, workspace_id: null, title: "t", payload_json: "{}", reason: "",
    source_refs_json: "[]", confidence: null, user_edited: false, status: "pending", created_at: 1, updated_at: 1,
    decided_at: null, deferred_at: null, applied_kind: null, applied_id: null, ...fields,
  };
}

describe("the review queue", () => {
  it("strips the layer prefix of an error in any case", () => {
    expect(shown_error("Migration error: 选择中有重复建议")).toBe("选择中有重复建议");
    expect(shown_error("sqlite error: busy")).toBe("busy");
    expect(shown_error("not found: proposal")).toBe("not found: proposal");
  });

  it("lists recent proposals and then older pending ones once, deferred ones as deferred", () => {
    const merged = merge_proposals([proposal({ id: 1 }), proposal({ id: 2, status: "rejected" })], [proposal({ id: 1 }), proposal({ id: 9 })]);
    expect(merged.map((p) => p.id)).toEqual([1, 2, 9]);
    expect(display_status(proposal({ deferred_at: 5 }))).toBe("deferred");
    expect(display_status(proposal({ status: "confirmed", deferred_at: 5 }))).toBe("confirmed");
  });

  it("needs attention for inferred times, untimed events and missing works", () => {
    const works = [{ id: 3, title: "课题", status: "active" }];
    const cases: [Partial<AiProposal>, boolean, string][] = [
      [{ payload_json: '{"time_basis":"inferred","due_at":100}' }, true, "独立事项"],
      [{ payload_json: '{"time_basis":"inferred","due_at":null}' }, false, "独立事项"],
      [{ kind: "calendar", payload_json: "{}" }, true, "独立事项"],
      [{ kind: "calendar", operation: "update", target_id: 4, payload_json: "{}" }, false, "独立事项"],
      [{ work_id: 3 }, false, "课题"],
      [{ work_id: 8 }, true, "项目不可用，请刷新审阅"],
      [{ kind: "resume_point" }, true, "独立事项"],
      [{ kind: "work" }, false, "新的长期项目"],
    ];
    for (const [fields, attention, scope] of cases) {
      const summary = proposal_summary(proposal(fields), works, false);
      expect([summary.needs_attention, summary.scope]).toEqual([attention, scope]);
    }
  });

  it("confirms a group of 1 to 20 reviewed proposals only", () => {
    const many = Array.from({ length: 21 }, (_, i) => proposal({ id: i + 1 }));
    const loaded = () => true;
    expect(group_blocker(many, [], loaded, false)).toBe("请选择 1 到 20 条已审阅建议");
    expect(group_blocker(many.slice(0, 20), [], loaded, false)).toBeNull();
    expect(group_blocker([proposal({ operation: "update", target_id: 2 })], [], () => false, false)).toMatch(/更新建议/);
    expect(group_blocker([proposal({ kind: "calendar" })], [], loaded, false)).toMatch(/逐条核对/);
  });
});

describe("the change preview of an update", () => {
  it("lists changed fields, clearable nulls and never empty notes", () => {
    const record = { title: "旧", due_at: 100, notes: "原说明", status: "next", work_id: 3 };
    const draft = { title: "新", due_at: null, notes: "", status: null, priority: "high" };
    const fields = changed_fields(proposal({ operation: "update", target_id: 1, work_id: 3 }), draft, record);
    expect(fields.map((f) => f.field)).toEqual(["title", "priority", "due_at"]);
    const moved = changed_fields(proposal({ operation: "update", target_id: 1, work_id: null }), {}, record);
    expect(moved).toEqual([{ field: "work_id", current: 3, proposed: null }]);
  });
});

describe("the run filter", () => {
  const list = [proposal({ id: 1, analysis_run_id: 7 }), proposal({ id: 2, analysis_run_id: null }), proposal({ id: 3, analysis_run_id: 12 })];

  it("matches a run by id and proposals without a run as none", () => {
    const cases: [string, number[]][] = [["all", [1, 2, 3]], ["7", [1]], ["none", [2]], ["99", []]];
    for (const [run, ids] of cases) expect(filter_by_run(list, run).map((p) => p.id)).toEqual(ids);
  });

  it("offers the proposals' and the listed runs newest first; with a work only those in view and the preselected one", () => {
    expect(run_options([20, 7, 3], list)).toEqual([20, 12, 7, 3]);
    expect(run_options([20, 7, 3], list, 5, 30)).toEqual([30, 12, 7]);
    expect(run_options([], [], undefined, 4)).toEqual([4]);
  });
});

describe("the per-kind fields", () => {
  it("marks a time the user sets explicit unless a suggested time still waits for its own confirmation", () => {
    expect(with_time({ time_basis: "inferred", time_reason: "下周", due_at: null }, "due_at", 500))
      .toEqual({ time_basis: "explicit", time_reason: null, due_at: 500 });
    const suggested = { time_basis: "inferred", time_reason: "下周", start_at: 100 };
    expect(with_time(suggested, "end_at", null)).toEqual({ ...suggested, end_at: null });
  });

  it("keeps, clears or sets the category and records the work revision once", () => {
    const cases: [Record<string, unknown>, string, number | undefined, Record<string, unknown>][] = [
      [{ category: "clinical", project_revision: 2 }, "__keep", 5, { project_revision: 2 }],
      [{}, "__none", 5, { category: null, project_revision: 5 }],
      [{}, "clinical", undefined, { category: "clinical" }],
      [{ project_revision: 2 }, "non_clinical", 5, { category: "non_clinical", project_revision: 2 }],
    ];
    for (const [payload, choice, revision, expected] of cases) {
      const next = with_category(payload, choice, revision);
      expect(next).toEqual(expected);
      expect(category_choice(next)).toBe(choice);
    }
  });
});
