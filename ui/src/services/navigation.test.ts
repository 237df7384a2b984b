import { describe, expect, it } from "vitest";
import {
  BACK_STACK_LIMIT, destination_for, destination_of_detail, location_destination, navigated, start_state,
  went_back, with_selected_work, type Destination, type EntityLocation, type NavigationState,
} from "./navigation";

describe("destination_for", () => {
  const cases: [string, unknown, unknown, Destination | null][] = [
    ["work", 5, undefined, { view: "works", id: 5 }],
    ["works", 0, undefined, { view: "works" }],
    ["work", -3, undefined, { view: "works" }],
    ["work", 1.5, undefined, { view: "works" }],
    ["work", Number.MAX_SAFE_INTEGER + 1, undefined, { view: "works" }],
    ["work", "5", undefined, { view: "works" }],
    ["resume", 9, 4, { view: "works", id: 4, resumeId: 9 }],
    ["resume_point", 9, undefined, { view: "works", resumeId: 9 }],
    ["task", 2, undefined, { view: "matters", section: "plan", id: 2 }],
    ["plan", 2, 8, { view: "matters", section: "plan", id: 2, workId: 8 }],
    ["waiting", 3, undefined, { view: "matters", section: "waiting", id: 3 }],
    ["inbox", 4, undefined, { view: "matters", section: "inbox", id: 4 }],
    ["review", undefined, undefined, { view: "matters", section: "review" }],
    ["proposal", 7, 3, { view: "matters", section: "review", id: 7, workId: 3 }],
    ["done", 1, undefined, { view: "matters", section: "done", id: 1 }],
    ["today", undefined, undefined, { view: "today" }],
    ["matters", 6, 2, { view: "matters", id: 6 }],
    ["calendar", 6, undefined, { view: "calendar", id: 6 }],
    ["settings", undefined, undefined, { view: "settings" }],
    ["qa", 11, undefined, { view: "qa", id: 11 }],
    ["kol", 12, undefined, { view: "kol", id: 12 }],
    ["file", 12, undefined, { view: "workspace" }],
    ["expert", 12, undefined, { view: "kol", id: 12 }],
    ["report", 13, undefined, { view: "reports", id: 13 }],
    ["weekly_report", 13, undefined, { view: "reports", id: 13 }],
    ["activity", 14, undefined, { view: "workspace", activityId: 14 }],
    ["unknown", 1, undefined, null],
    ["", 1, undefined, null],
  ];
  it.each(cases)("%s %s %s", (kind, id, work, expected) => {
    expect(destination_for(kind, id, work)).toEqual(expected);
  });
});

describe("location_destination", () => {
  const base: EntityLocation = { available: true, remote_only: false, entity_id: 7 };
  const cases: [string, EntityLocation | null, Destination | null][] = [
    ["missing", null, null],
    ["not available", { ...base, available: false, entity_kind: "expert" }, null],
    ["remote only", { ...base, remote_only: true, entity_kind: "expert" }, null],
    ["no entity", { ...base, entity_id: 0, entity_kind: "expert" }, null],
    ["expert", { ...base, entity_kind: "expert" }, { view: "kol", id: 7 }],
    ["note", { ...base, entity_kind: "kol_note", expert_id: 2 }, { view: "kol", id: 2, noteId: 7 }],
    ["insight", { ...base, entity_kind: "kol_insight", expert_id: 2 }, { view: "kol", id: 2, insightId: 7 }],
    ["draft", { ...base, entity_kind: "kol_draft", expert_id: 2 }, { view: "kol", id: 2, draftId: 7 }],
    ["material", { ...base, entity_kind: "kol_material", expert_id: 2, material_id: 30 }, { view: "kol", id: 2, materialId: 30 }],
    ["material without id", { ...base, entity_kind: "kol_material", expert_id: 2 }, { view: "kol", id: 2 }],
    ["note without expert", { ...base, entity_kind: "kol_note" }, null],
    ["document", { ...base, entity_kind: "document", workspace_id: 3, relative_path: "a/b.md" }, { view: "workspace", workspaceId: 3, relativePath: "a/b.md" }],
    ["document without path", { ...base, entity_kind: "document", workspace_id: 3 }, null],
    ["workspace", { ...base, entity_kind: "workspace", workspace_id: 3 }, { view: "workspace", workspaceId: 3 }],
    ["workspace by entity", { ...base, entity_kind: "workspace" }, { view: "workspace", workspaceId: 7 }],
    ["activity", { ...base, entity_kind: "activity" }, null],
    ["file change", { ...base, entity_kind: "file_change" }, null],
    ["task", { ...base, entity_kind: "task", work_id: 4 }, { view: "matters", section: "plan", id: 7, workId: 4 }],
    ["unknown", { ...base, entity_kind: "gadget" }, null],
  ];
  it.each(cases)("%s", (_name, location, expected) => {
    expect(location_destination(location)).toEqual(expected);
  });
});

describe("back stack", () => {
  const go = (state: NavigationState, id: number, scroll = 0) => navigated(state, { view: "works", id }, scroll);

  it("keeps the 20 most recent previous destinations", () => {
    let state = start_state;
    for (let i = 1; i <= 21; i++) state = go(state, i, i * 10);
    expect(state.stack).toHaveLength(BACK_STACK_LIMIT);
    expect(state.stack[0]?.destination).toEqual({ view: "works", id: 1 });
    expect(state.stack[19]?.destination).toEqual({ view: "works", id: 20 });
    expect(state.view_key).toBe(21);
  });

  it("goes back to the previous destination with its scroll offset", () => {
    const first = navigated(start_state, { view: "matters", section: "waiting", id: 3 }, 120);
    const second = navigated(first, { view: "settings" }, 480);
    const back = went_back(second);
    expect(back?.scroll).toBe(480);
    expect(back?.state.current).toEqual({ view: "matters", section: "waiting", id: 3 });
    expect(back?.state.stack).toHaveLength(1);
    expect(back?.state.view_key).toBe(3);
  });

  it("does nothing with an empty stack", () => {
    expect(went_back(start_state)).toBeNull();
  });

  it("records a visit to the view already shown and renews it", () => {
    const state = navigated(navigated(start_state, { view: "settings" }, 0), { view: "settings" }, 0);
    expect(state.stack.map((e) => e.destination.view)).toEqual(["today", "settings"]);
    expect(state.view_key).toBe(2);
  });

  it("stores a copy of the destination left behind", () => {
    const current: Destination = { view: "works", id: 1 };
    const state = navigated({ ...start_state, current }, { view: "today" }, 0);
    current.id = 99;
    expect(state.stack[0]?.destination).toEqual({ view: "works", id: 1 });
  });

  it("changes the selected project without history or a new view", () => {
    const state = navigated(start_state, { view: "works", id: 1 }, 0);
    const selected = with_selected_work(state, 2);
    expect(selected.current).toEqual({ view: "works", id: 2 });
    expect(selected.stack).toBe(state.stack);
    expect(selected.view_key).toBe(state.view_key);
  });
});

describe("navigate event detail", () => {
  const cases: [string, unknown, Destination | null][] = [
    ["known text", "task", { view: "matters", section: "plan" }],
    ["unknown text", "gadget", null],
    ["record", { view: "kol", id: 3, noteId: 4 }, { view: "kol", id: 3, noteId: 4 }],
    ["record of unknown view", { view: "gadget", id: 3 }, null],
    ["number", 5, null],
    ["null", null, null],
  ];
  it.each(cases)("%s", (_name, detail, expected) => {
    expect(destination_of_detail(detail)).toEqual(expected);
  });
});
