import { describe, expect, it } from "vitest";
import type { EntitySummary, InboxContinuity, InboxItem } from "../../api/matters";
import { inbox_rows, organize_state, organizing_in_jobs, summary_destination } from "./inbox_state";

const item = (id: number, processed = false): InboxItem => ({
  id, content: `n${id}`, created_at: 1, processed_at: processed ? 2 : null, converted_to_type: null, converted_to_id: null,
});
const state = (id: number, fields: Partial<InboxContinuity>): InboxContinuity => ({
  inbox_id: id, work_id: null, source: null, pending_ids: [], deferred_ids: [], destinations: [], last_job: null, ...fields,
});

describe("organize state", () => {
  const cases: [string, InboxItem, InboxContinuity | undefined, string][] = [
    ["pending advice", item(1, true), state(1, { pending_ids: [4, 5], deferred_ids: [2] }), "review:4"],
    ["advice put off", item(1), state(1, { deferred_ids: [2] }), "review:2"],
    ["a running job", item(1), state(1, { last_job: { id: 1, status: "running", error: null } }), "running"],
    ["processed", item(1, true), state(1, {}), "complete"],
    ["a failed job", item(1), state(1, { last_job: { id: 1, status: "failed", error: "x" } }), "organize"],
    ["no record", item(1), undefined, "organize"],
  ];
  it.each(cases)("%s", (_name, note, continuity, expected) => {
    const s = organize_state(note, continuity);
    expect(s.kind === "review" ? `review:${s.proposal}` : s.kind).toBe(expected);
  });

  it("hides organized notes unless asked, but keeps those awaiting review", () => {
    const items = [item(1), item(2, true), item(3, true)];
    const map = new Map([[3, state(3, { pending_ids: [7] })]]);
    expect(inbox_rows(items, map, false).map((i) => i.id)).toEqual([1, 3]);
    expect(inbox_rows(items, map, true).map((i) => i.id)).toEqual([1, 2, 3]);
  });

  it("sees running organize jobs in the frame's list, and only those", () => {
    const job = (id: number, inboxId: unknown, status = "running", command = "organize_inbox_item") =>
      ({ id, command, args: { inboxId }, status, result: null, error: null, created_at: 1 });
    const jobs = [job(1, 8), job(2, 3), job(3, 3), job(4, 5, "completed"), job(5, 6, "running", "translate_text"), job(6, "9")];
    expect(organizing_in_jobs(jobs)).toBe("3,8");
    expect(organizing_in_jobs([])).toBe("");
  });
});

describe("destinations of a note", () => {
  const summary = (fields: Partial<EntitySummary>): EntitySummary => ({
    entity_kind: "task", entity_id: 9, available: true, work_id: null, expert_id: null, title: "t", ...fields,
  });
  const cases: [string, Partial<EntitySummary>, unknown][] = [
    ["a task, with its work", { work_id: 3 }, { view: "matters", section: "plan", id: 9, workId: 3 }],
    ["an event", { entity_kind: "calendar" }, { view: "calendar", id: 9 }],
    ["a progress point", { entity_kind: "resume_point", work_id: 3 }, { view: "works", id: 3, resumeId: 9 }],
    ["an expert note", { entity_kind: "kol_note", expert_id: 2 }, { view: "kol", id: 2, noteId: 9 }],
    ["an expert note without expert", { entity_kind: "kol_note" }, null],
    ["a deleted record", { available: false }, null],
    ["another kind", { entity_kind: "report" }, null],
  ];
  it.each(cases)("%s", (_name, fields, expected) => {
    expect(summary_destination(summary(fields))).toEqual(expected);
  });
});
