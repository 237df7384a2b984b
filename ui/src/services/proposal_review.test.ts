import { describe, expect, it } from "vitest";
import type { AiProposal } from "../api/confirmation";
import {
  category_choice, change_kind, changed_fields, classification_of, convert_payload_for_kind, display_status, editor_payload, filter_by_run,
  group_blocker, insight_problems, kind_mode, merge_proposals, parse_categories, proposal_summary, run_options, shown_error, with_category,
  with_clinical, with_expert, with_time, type Expert,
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

  it("needs attention for inferred times, untimed events and missing works, and names the time", () => {
    const works = [{ id: 3, title: "课题", status: "active" }];
    const at = new Date(2026, 11, 17, 10, 0).getTime() / 1000;
    const cases: [Partial<AiProposal>, boolean, string, string][] = [
      [{ payload_json: `{"time_basis":"inferred","due_at":${at}}` }, true, "独立事项", "2026-12-17 10:00"],
      [{ payload_json: '{"time_basis":"inferred","due_at":null}' }, false, "独立事项", ""],
      [{ payload_json: `{"follow_up_at":${at + 60},"scheduled_start":${at}}` }, false, "独立事项", "2026-12-17 10:00"],
      [{ kind: "calendar", payload_json: "{}" }, true, "独立事项", "请确认安排时间"],
      [{ kind: "calendar", operation: "update", target_id: 4, payload_json: "{}" }, false, "独立事项", "保持原有时间"],
      [{ kind: "calendar", operation: "update", target_id: 4, payload_json: '{"start_at":null}' }, true, "独立事项", "请确认安排时间"],
      [{ work_id: 3 }, false, "课题", ""],
      [{ work_id: 8 }, true, "项目不可用，请刷新审阅", ""],
      [{ kind: "resume_point" }, true, "独立事项", ""],
      [{ kind: "work" }, false, "新的长期项目", ""],
    ];
    for (const [fields, attention, scope, time] of cases) {
      const summary = proposal_summary(proposal(fields), works, false);
      expect([summary.needs_attention, summary.scope, summary.time]).toEqual([attention, scope, time]);
    }
    expect(proposal_summary(proposal({ kind: "calendar", payload_json: "{}" }), works, true).time).toBe("Confirm a time");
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

describe("the kind chooser", () => {
  const loaded = classification_of(proposal({ kind: "task", operation: "update", target_id: 7, work_id: 3 }));

  it("restores the loaded operation and target on the loaded kind and clears the work where none belongs", () => {
    const waiting = change_kind(loaded, loaded, "waiting");
    expect(waiting).toEqual({ kind: "waiting", operation: "create", target_id: null, work_id: 3 });
    expect(change_kind(waiting, loaded, "task")).toEqual(loaded);
    for (const kind of ["work", "inbox", "kol_insight"]) {
      expect(change_kind(loaded, loaded, kind)).toEqual({ kind, operation: "create", target_id: null, work_id: null });
    }
  });

  it("shows an item filed in a work and every progress point as a project item", () => {
    const cases: [string, number | null, string][] = [
      ["task", 3, "project"], ["task", null, "task"], ["resume_point", null, "project"], ["calendar", 2, "project"],
      ["work", null, "work"], ["inbox", null, "inbox"], ["kol_insight", null, "kol_insight"],
    ];
    for (const [kind, work_id, mode] of cases) expect(kind_mode({ kind, work_id })).toBe(mode);
  });
});

describe("the payload for another kind", () => {
  const from = proposal({ kind: "task", suggested_kind: "task", reason: "会上提到" });
  const task = {
    title: "旧", priority: "high", due_at: 500, notes: "带上样本", status: "next", time_basis: "explicit", time_reason: null,
    clinical_work_id: 4, time_confirmation: "user_confirmed", field_evidence: { notes: { path: "a" }, status: { path: "b" }, due_at: { path: "c" } },
  };

  it("builds each kind's members from what the payload holds, the title and the reason", () => {
    const cases: [string, Record<string, unknown>][] = [
      ["work", { title: "新", status: "active", summary: "带上样本" }],
      ["waiting", { title: "新", waiting_for: "", follow_up_at: null, notes: "带上样本", clinical_work_id: 4 }],
      ["calendar", { title: "新", start_at: null, end_at: null, all_day: false, kind: "other", notes: "带上样本", clinical_work_id: 4 }],
      ["resume_point", { title: "新", current_state: "带上样本", next_step: "", remember: "" }],
      ["kol_insight", { title: "新", observation: "带上样本", categories: [], implication: "", uncertainty: "", next_question: "" }],
      ["inbox", { content: "新", clinical_work_id: 4 }],
    ];
    for (const [kind, members] of cases) {
      const { payload } = convert_payload_for_kind(from, task, kind, "  新 ");
      // The time basis travels, a time confirmation never does, evidence only for a field kept as it was.
      const evidence = kind === "work" || kind === "resume_point" || kind === "kol_insight" ? {} : { field_evidence: { notes: { path: "a" } } };
      const expected = kind === "inbox" ? { ...members, time_basis: "explicit", time_reason: null }
        : { ...members, time_basis: "explicit", time_reason: null, ...evidence };
      expect(payload, kind).toEqual(expected);
    }
  });

  it("falls back to the reason where the payload gives nothing", () => {
    expect(convert_payload_for_kind(proposal({ kind: "inbox", reason: "会上提到" }), { content: "" }, "work", "t").payload)
      .toEqual({ title: "t", status: "active", summary: "会上提到" });
    expect(convert_payload_for_kind(proposal({ kind: "inbox", reason: "会上提到" }), {}, "task", "t").payload)
      .toEqual({ title: "t", priority: "normal", due_at: null, notes: "会上提到" });
  });

  it("keeps the payload for its own kind but drops a status left over from the suggested kind", () => {
    const cases: [Partial<AiProposal>, Record<string, unknown>, string, Record<string, unknown>, boolean][] = [
      [{ kind: "waiting", suggested_kind: "task", user_edited: true }, { status: "next" }, "waiting", { title: "t" }, true],
      [{ kind: "waiting", suggested_kind: "task", user_edited: true }, { status: "open" }, "waiting", { status: "open", title: "t" }, false],
      [{ kind: "task", suggested_kind: "work", user_edited: true }, { status: "waiting" }, "task", { status: "waiting", title: "t" }, false],
      [{ kind: "waiting", suggested_kind: "task", user_edited: false }, { status: "next" }, "waiting", { status: "next", title: "t" }, false],
      [{ kind: "inbox" }, { content: " " }, "inbox", { content: "t" }, false],
      [{ kind: "inbox" }, { content: "原文" }, "inbox", { content: "原文" }, false],
    ];
    for (const [fields, payload, kind, expected, repaired] of cases) {
      expect(convert_payload_for_kind(proposal(fields), payload, kind, " t ")).toEqual({ payload: expected, status_repaired: repaired });
    }
  });

  it("opens an item without notes with its summary, next step and content as notes", () => {
    const opened = editor_payload(proposal({ kind: "task", title: "写", payload_json: '{"summary":"一","next_step":" ","content":"三"}' }));
    expect(opened.payload.notes).toBe("一\n三");
    expect(editor_payload(proposal({ kind: "task", payload_json: '{"notes":"","summary":"一"}' })).payload.notes).toBe("");
    expect("notes" in editor_payload(proposal({ kind: "resume_point", payload_json: '{"summary":"一"}' })).payload).toBe(false);
  });
});

describe("the clinical study of an item", () => {
  it("records the link revision of an update once", () => {
    expect(with_clinical({ title: "t" }, 4)).toEqual({ title: "t", clinical_work_id: 4 });
    expect(with_clinical({}, 4, 3)).toEqual({ clinical_work_id: 4, clinical_relation_revision: 3 });
    expect(with_clinical({ clinical_work_id: 4, clinical_relation_revision: 3 }, null, 9)).toEqual({ clinical_work_id: null, clinical_relation_revision: 3 });
  });

  it("needs attention when the linked study is gone or is no clinical study", () => {
    const works = [{ id: 4, title: "临床", status: "active", category: "clinical" }, { id: 5, title: "其他", status: "active", category: "non_clinical" }];
    const cases: [string, boolean][] = [['{"clinical_work_id":4}', false], ['{"clinical_work_id":5}', true], ['{"clinical_work_id":9}', true], ['{"clinical_work_id":null}', false]];
    for (const [payload_json, attention] of cases) expect(proposal_summary(proposal({ payload_json }), works, false).needs_attention).toBe(attention);
  });
});

describe("the insight editor", () => {
  const experts: Expert[] = [
    { id: 1, name: "李明", institution: "协和", department: "心内科", archived: 0, revision: 2 },
    { id: 2, name: "王芳", institution: "华山", archived: 1, revision: 1 },
  ];
  const good = { expert_id: 1, expert_revision: 2, observation: "看到了", categories: ["疗效"] };

  it("sends the chosen expert with the revision it was chosen against", () => {
    expect(with_expert({ observation: "o" }, experts[0])).toEqual({ observation: "o", expert_id: 1, expert_revision: 2 });
    expect(with_expert(good, undefined)).toEqual({ observation: "看到了", categories: ["疗效"] });
  });

  it("reads categories one per line or comma-separated, each once", () => {
    expect(parse_categories("疗效，安全性\n\n 疗效 ,入组、")).toEqual(["疗效", "安全性", "入组"]);
    expect(parse_categories("  ")).toEqual([]);
  });

  it("requires an expert as reviewed, an observation and categories; an update may leave them as they are", () => {
    const cases: [string, Record<string, unknown>, string, number][] = [
      ["complete", good, "create", 0],
      ["no expert", { ...good, expert_id: undefined }, "create", 1],
      ["archived expert", { ...good, expert_id: 2, expert_revision: 1 }, "create", 1],
      ["expert edited since", { ...good, expert_revision: 1 }, "create", 1],
      ["blank observation", { ...good, observation: "  " }, "create", 1],
      ["no categories", { ...good, categories: [] }, "create", 1],
      ["too many categories", { ...good, categories: Array.from({ length: 13 }, (_, i) => `c${i}`) }, "create", 1],
      ["update keeping text and categories", { expert_id: 1, expert_revision: 2 }, "update", 0],
      ["update blanking the observation", { expert_id: 1, expert_revision: 2, observation: "" }, "update", 1],
      ["nothing at all", {}, "create", 3],
    ];
    for (const [name, payload, operation, count] of cases) expect(insight_problems(payload, operation, experts, false), name).toHaveLength(count);
  });

  it("labels an insight by its expert and needs attention until the expert is known as reviewed", () => {
    const item = (payload: unknown) => proposal({ kind: "kol_insight", payload_json: JSON.stringify(payload) });
    expect(proposal_summary(item(good), [], false, experts)).toMatchObject({ scope: "李明 · 协和 · 心内科", needs_attention: false });
    expect(proposal_summary(item({ ...good, expert_revision: 1 }), [], false, experts).needs_attention).toBe(true);
    expect(proposal_summary(item(good), [], false)).toMatchObject({ scope: "请到建议页核对专家归属", needs_attention: true });
    expect(group_blocker([item(good)], [], () => true, false, experts)).toBeNull();
  });
});
