// Destinations of the frame: which view shows, with which focus fields.
import type { EntityLocation } from "../api/matters";

export const VIEW_NAMES = [
  "today", "works", "kol", "matters", "calendar", "reports", "qa", "translation", "workspace", "settings",
] as const;
export type ViewName = (typeof VIEW_NAMES)[number];

export type MattersSection = "inbox" | "plan" | "waiting" | "review" | "done";

export interface Destination {
  view: ViewName;
  id?: number;
  resumeId?: number;
  section?: MattersSection;
  workId?: number;
  runId?: number;
  expertId?: number;
  noteId?: number;
  insightId?: number;
  draftId?: number;
  materialId?: number;
  workspaceId?: number;
  relativePath?: string;
  filePath?: string;
  activityId?: number;
}

export function is_view_name(value: unknown): value is ViewName {
  return typeof value === "string" && (VIEW_NAMES as readonly string[]).includes(value);
}

function positive(value: unknown): number | undefined {
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0 ? value : undefined;
}

function with_fields(view: ViewName, fields: Omit<Destination, "view">): Destination {
  const destination: Destination = { view };
  for (const [key, value] of Object.entries(fields)) {
    if (value !== undefined) (destination as unknown as Record<string, unknown>)[key] = value;
  }
  return destination;
}

const SECTIONS: Record<string, MattersSection> = {
  task: "plan", plan: "plan", waiting: "waiting", inbox: "inbox", review: "review", proposal: "review", done: "done",
};

// The one mapping from a record kind to the place that shows it.
export function destination_for(kind: string, id?: unknown, work_id?: unknown): Destination | null {
  const item = positive(id);
  const work = positive(work_id);
  if (kind === "work" || kind === "works") return with_fields("works", { id: item });
  if (kind === "resume" || kind === "resume_point") return with_fields("works", { id: work, resumeId: item });
  const section = SECTIONS[kind];
  if (section) return with_fields("matters", { section, id: item, workId: work });
  if (is_view_name(kind) && kind !== "works") return with_fields(kind, { id: item });
  switch (kind) {
    case "file":
      return { view: "workspace" };
    case "expert":
      return with_fields("kol", { id: item });
    case "report":
    case "weekly_report":
      return with_fields("reports", { id: item });
    case "activity":
      return with_fields("workspace", { activityId: item });
    default:
      return null;
  }
}

export type { EntityLocation };

const EXPERT_PARTS: Record<string, "noteId" | "insightId" | "draftId" | "materialId"> = {
  kol_note: "noteId", kol_insight: "insightId", kol_draft: "draftId", kol_material: "materialId",
};

// Where a record found by get_entity_location opens, if anywhere.
export function location_destination(location: EntityLocation | null | undefined): Destination | null {
  if (!location || !location.available || location.remote_only) return null;
  const entity = positive(location.entity_id);
  if (entity === undefined) return null;
  const kind = location.entity_kind ?? "";
  if (kind === "expert") return { view: "kol", id: entity };
  const part = EXPERT_PARTS[kind];
  if (part) {
    const expert = positive(location.expert_id);
    if (expert === undefined) return null;
    const focus = part === "materialId" ? positive(location.material_id) : entity;
    return with_fields("kol", { id: expert, [part]: focus });
  }
  if (kind === "document") {
    const workspace = positive(location.workspace_id);
    const path = location.relative_path;
    if (workspace === undefined || typeof path !== "string" || path === "") return null;
    return { view: "workspace", workspaceId: workspace, relativePath: path };
  }
  if (kind === "workspace") return { view: "workspace", workspaceId: positive(location.workspace_id) ?? entity };
  if (kind === "activity" || kind === "file_change") return null;
  return destination_for(kind, entity, location.work_id);
}

export interface HistoryEntry {
  destination: Destination;
  scroll: number;
}

export interface NavigationState {
  current: Destination;
  stack: HistoryEntry[];
  view_key: number;
}

export const BACK_STACK_LIMIT = 20;

export const start_state: NavigationState = { current: { view: "today" }, stack: [], view_key: 0 };

export function navigated(state: NavigationState, destination: Destination, scroll: number): NavigationState {
  const kept = state.stack.slice(Math.max(0, state.stack.length - (BACK_STACK_LIMIT - 1)));
  return {
    current: destination,
    stack: [...kept, { destination: { ...state.current }, scroll: scroll || 0 }],
    view_key: state.view_key + 1,
  };
}

// The previous state and the scroll offset to restore, or null with nothing to go back to.
export function went_back(state: NavigationState): { state: NavigationState; scroll: number } | null {
  const entry = state.stack[state.stack.length - 1];
  if (!entry) return null;
  return {
    state: { current: entry.destination, stack: state.stack.slice(0, -1), view_key: state.view_key + 1 },
    scroll: entry.scroll,
  };
}

// A change made inside the Projects view: no history entry, no new view.
export function with_selected_work(state: NavigationState, id: number | undefined): NavigationState {
  const current = { ...state.current };
  if (id === undefined) delete current.id;
  else current.id = id;
  return { ...state, current };
}

// Turns the detail of "dashboard:navigate" into a destination, or null when it names none.
export function destination_of_detail(detail: unknown): Destination | null {
  if (typeof detail === "string") return destination_for(detail);
  if (detail && typeof detail === "object" && is_view_name((detail as { view?: unknown }).view)) {
    return detail as Destination;
  }
  return null;
}
