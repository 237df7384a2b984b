// The review queue's rules, apart from the view so they can be tested alone.
import type { AiProposal } from "../api/confirmation";
import type { Expert } from "../api/experts";
import type { Work } from "../api/matters";
import { translate } from "./i18n";
import { full_time_text } from "./local_time";
import type { MessageKey } from "../i18n/zh-CN";

export const MAX_GROUP = 20;

// The back end's text without its layer prefix.
export function shown_error(text: string): string {
  return text.replace(/^(error: |migration error: |sqlite error: )/i, "");
}

export type DisplayStatus = "pending" | "deferred" | string;

export function display_status(p: AiProposal): DisplayStatus {
  return p.status === "pending" && p.deferred_at !== null && p.deferred_at !== undefined ? "deferred" : p.status;
}

// The last 7 days first, then the pending ones that are older.
export function merge_proposals(recent: AiProposal[], pending: AiProposal[]): AiProposal[] {
  const seen = new Set(recent.map((p) => p.id));
  return [...recent, ...pending.filter((p) => !seen.has(p.id))];
}

export function in_scope(list: AiProposal[], work_id?: number): AiProposal[] {
  if (!work_id) return list;
  return list.filter((p) => p.work_id === work_id || p.suggested_work_id === work_id);
}

export function filter_by_status(list: AiProposal[], status: string): AiProposal[] {
  return status === "all" ? list : list.filter((p) => display_status(p) === status);
}

export function payload_of(p: AiProposal): Record<string, unknown> {
  try {
    const value: unknown = JSON.parse(p.payload_json);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

// The editor text as a payload object; null when it is not a JSON object.
export function parse_payload(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const TIME_MEMBERS = ["scheduled_start", "scheduled_end", "due_at", "follow_up_at", "start_at", "end_at"];

export function has_inferred_time(payload: Record<string, unknown>): boolean {
  return payload.time_basis === "inferred" &&
    TIME_MEMBERS.some((member) => typeof payload[member] === "number" && (payload[member] as number) > 0);
}

const NOUNS: Record<string, MessageKey> = {
  work: "aiReview.nounWork", task: "aiReview.nounTask", waiting: "aiReview.nounWaiting",
  calendar: "aiReview.nounCalendar", resume_point: "aiReview.nounResumePoint", inbox: "aiReview.nounInbox",
  kol_insight: "aiReview.nounInsight",
};

// A catalogue text in the language the caller names.
const in_language = (en: boolean) => (key: MessageKey) => translate(key, {}, en ? "en-US" : "zh-CN");

export interface Summary {
  action: string;
  scope: string;
  needs_attention: boolean;
  inferred: boolean;
  /** The arrangement's time as local text, what a calendar proposal without one asks, or "". */
  time: string;
}

// The members that say when an arrangement happens, in the order a summary looks at them.
const SHOWN_TIMES = ["start_at", "scheduled_start", "due_at", "follow_up_at"];

function has_time(payload: Record<string, unknown>): boolean {
  return SHOWN_TIMES.some((m) => typeof payload[m] === "number" && (payload[m] as number) > 0);
}

// Without the experts list (the dashboard) every insight needs attention.
export function proposal_summary(p: AiProposal, works: Work[], en: boolean, experts: readonly Expert[] = []): Summary {
  const payload = payload_of(p);
  const say = in_language(en);
  const action = `${p.operation === "update" ? say("aiReview.actionUpdate") : say("aiReview.actionAdd")}${en ? " " : ""}${say(NOUNS[p.kind] ?? "aiReview.nounItem")}`;
  const work_ref = p.kind === "work" ? (p.operation === "update" ? p.target_id : null) : p.work_id;
  const work = work_ref ? works.find((w) => w.id === work_ref) : undefined;
  const expert = p.kind === "kol_insight" ? experts.find((e) => e.id === payload.expert_id) : undefined;
  const expert_unsure = p.kind === "kol_insight" && (!expert || Boolean(expert.archived) || expert.revision !== payload.expert_revision);
  const clinical_id = payload.clinical_work_id;
  const clinical_missing = typeof clinical_id === "number" && !works.some((w) => w.id === clinical_id && w.category === "clinical");
  let scope: string;
  if (p.kind === "kol_insight") scope = expert ? expert_label(expert) : say("aiReview.reviewExpertIdentity");
  else if (p.kind === "work" && p.operation !== "update") scope = say("aiReview.newProjectScope");
  else if (work_ref && !work) scope = say("aiReview.projectUnavailableRefresh");
  else if (work) scope = work.title;
  else scope = say("aiReview.standaloneItem");
  const inferred = has_inferred_time(payload);
  const calendar_without_time = p.kind === "calendar" && !has_time(payload) && (p.operation === "create" || "start_at" in payload);
  const first = SHOWN_TIMES.find((m) => payload[m] !== undefined && payload[m] !== null);
  const at = first ? payload[first] : undefined;
  let time = typeof at === "number" && at > 0 ? full_time_text(at) : "";
  if (p.kind === "calendar" && !has_time(payload)) {
    time = calendar_without_time ? say("aiReview.confirmATime") : say("aiReview.keepExistingTime");
  }
  const needs_attention = inferred || calendar_without_time || (p.kind === "resume_point" && !p.work_id) ||
    Boolean(work_ref && !work) || expert_unsure || clinical_missing;
  return { action, scope, needs_attention, inferred, time };
}

// Why a group cannot be confirmed yet, or null.
export function group_blocker(selected: AiProposal[], works: Work[], loaded: (p: AiProposal) => boolean, en: boolean,
  experts: readonly Expert[] = []): string | null {
  const say = in_language(en);
  if (selected.length === 0 || selected.length > MAX_GROUP) return say("aiReview.groupSelectRange");
  if (selected.some((p) => p.operation === "update" && !loaded(p))) return say("aiReview.groupOpenUpdates");
  if (selected.some((p) => proposal_summary(p, works, en, experts).needs_attention)) return say("aiReview.groupReviewEach");
  return null;
}

export function trimmed_note(text: string | undefined): string | null {
  const value = (text ?? "").trim();
  return value === "" ? null : value;
}

// The payload as a proposal of its own kind saves it.
export function own_kind_payload(p: AiProposal, payload: Record<string, unknown>, title: string): Record<string, unknown> {
  return convert_payload_for_kind(p, payload, p.kind, title).payload;
}

const COMPARED = ["title", "work_id", "status", "priority", "category", "summary", "current_state", "next_step", "remember",
  "notes", "content", "waiting_for", "due_at", "follow_up_at", "scheduled_start", "scheduled_end", "start_at", "end_at",
  "all_day", "location", "observation", "implication", "uncertainty", "next_question", "categories"];
const CLEARABLE = new Set(["work_id", "category", "due_at", "follow_up_at", "scheduled_start", "scheduled_end", "end_at"]);
const SKIPPED_WHEN_EMPTY = new Set(["notes", "summary", "content"]);
const FILED_KINDS = new Set(["task", "waiting", "calendar", "resume_point"]);

export interface ChangedField {
  field: string;
  current: unknown;
  proposed: unknown;
}

// The fields an update would change: present in the draft, different from the record, and
// neither a null only a clearable field may carry nor an empty text.
export function changed_fields(p: AiProposal, draft: Record<string, unknown>, record: Record<string, unknown>): ChangedField[] {
  const proposed: Record<string, unknown> = { ...draft };
  if (FILED_KINDS.has(p.kind)) proposed.work_id = p.work_id;
  return COMPARED.filter((field) => {
    if (!(field in proposed)) return false;
    const value = proposed[field];
    if (value === null && !CLEARABLE.has(field)) return false;
    if (value === "" && SKIPPED_WHEN_EMPTY.has(field)) return false;
    return JSON.stringify(value) !== JSON.stringify(record[field] ?? null);
  }).map((field) => ({ field, current: record[field] ?? null, proposed: proposed[field] }));
}

// ---- run filter ----

// A proposal's value in the run filter: its run id as text, or "none".
export function run_value(p: AiProposal): string {
  return p.analysis_run_id === null || p.analysis_run_id === undefined ? "none" : String(p.analysis_run_id);
}

export function filter_by_run(list: AiProposal[], run: string): AiProposal[] {
  return run === "all" ? list : list.filter((p) => run_value(p) === run);
}

// The runs the filter offers, newest first: those of the proposals in view, the listed
// runs (with a work only the preselected one, since the others have no proposals in view).
export function run_options(listed: number[], considered: AiProposal[], work_id?: number, preselected?: number): number[] {
  const ids = new Set<number>();
  for (const p of considered) if (p.analysis_run_id !== null && p.analysis_run_id !== undefined) ids.add(p.analysis_run_id);
  if (!work_id) listed.forEach((id) => ids.add(id));
  if (preselected !== undefined) ids.add(preselected);
  return [...ids].sort((a, b) => b - a);
}

// ---- per-kind fields of the editor ----

export const KIND_STATUSES: Record<string, string[]> = {
  work: ["active", "paused", "waiting", "done", "archived"],
  task: ["next", "doing", "scheduled", "waiting", "paused", "done"],
  waiting: ["open", "resolved"],
};

// A member set to a value, or removed when the value is undefined.
export function with_member(payload: Record<string, unknown>, member: string, value: unknown): Record<string, unknown> {
  const out = { ...payload };
  if (value === undefined) delete out[member];
  else out[member] = value;
  return out;
}

// A time the user set is explicit, unless the payload still carries a suggested one the
// user must confirm on its own.
export function with_time(payload: Record<string, unknown>, member: string, seconds: number | null): Record<string, unknown> {
  const inferred = has_inferred_time(payload);
  const out = with_member(payload, member, seconds);
  if (!inferred) {
    out.time_basis = "explicit";
    out.time_reason = null;
  }
  return out;
}

// The project category choice: "__keep" leaves the work's category alone, "__none" clears
// it; a work update records the revision the choice was made against.
export function with_category(payload: Record<string, unknown>, choice: string, work_revision?: number): Record<string, unknown> {
  const out = with_member(payload, "category", choice === "__keep" ? undefined : choice === "__none" ? null : choice);
  if (choice !== "__keep" && out.project_revision === undefined && work_revision !== undefined) out.project_revision = work_revision;
  return out;
}

export function category_choice(payload: Record<string, unknown>): string {
  if (!("category" in payload)) return "__keep";
  return payload.category === null ? "__none" : String(payload.category);
}

// ---- the kind chooser ----

type Payload = Record<string, unknown>;

/** What the kind chooser decides besides the payload. */
export interface Classification {
  kind: string;
  operation: string;
  target_id: number | null;
  work_id: number | null;
}

export const classification_of = (p: AiProposal): Classification =>
  ({ kind: p.kind, operation: p.operation, target_id: p.target_id, work_id: p.work_id });

// The kinds that can be filed in a project; a progress point always is.
export const PROJECT_ITEM_KINDS = ["resume_point", "task", "waiting", "calendar"];
const WORKLESS_KINDS = new Set(["work", "inbox", "kol_insight"]);

/** The chooser's entry: "project" for an item filed in a work, else the kind. */
export function kind_mode(c: Pick<Classification, "kind" | "work_id">): string {
  if (c.kind === "resume_point") return "project";
  return PROJECT_ITEM_KINDS.includes(c.kind) && c.work_id !== null ? "project" : c.kind;
}

// Back on the loaded kind the loaded operation and target return; any other kind makes a
// new record. A project, an inbox note and an insight belong to no work.
export function change_kind(current: Classification, loaded: Classification, kind: string): Classification {
  const same = kind === loaded.kind;
  return {
    kind,
    operation: same ? loaded.operation : "create",
    target_id: same ? loaded.target_id : null,
    work_id: WORKLESS_KINDS.has(kind) ? null : current.work_id,
  };
}

const first_text = (...values: unknown[]): string | undefined =>
  values.find((v): v is string => typeof v === "string" && v !== "");

const LINKABLE_KINDS = new Set(["task", "waiting", "calendar", "inbox"]);

/**
 * The payload as a proposal of `kind`: for its own kind the payload with the title (an inbox
 * note's empty content takes it instead) and without a status left over from the kind it was
 * suggested as; for another kind a fresh payload built from it. Never a time confirmation.
 */
export function convert_payload_for_kind(
  p: Pick<AiProposal, "kind" | "suggested_kind" | "user_edited" | "reason">, payload: Payload, kind: string, title: string,
): { payload: Payload; status_repaired: boolean } {
  const T = title.trim();
  const R = p.reason ?? "";
  if (kind === p.kind) {
    const out = { ...payload };
    delete out.time_confirmation;
    const status = out.status;
    const repaired = Boolean(p.user_edited) && p.suggested_kind !== kind && typeof status === "string" &&
      (KIND_STATUSES[p.suggested_kind] ?? []).includes(status) && !(KIND_STATUSES[kind] ?? []).includes(status);
    if (repaired) delete out.status;
    if (kind === "inbox") {
      if (typeof out.content !== "string" || out.content.trim() === "") out.content = T;
    } else {
      out.title = T;
    }
    return { payload: out, status_repaired: repaired };
  }
  const v = payload;
  let out: Payload;
  switch (kind) {
    case "work":
      out = { title: T, status: "active", summary: first_text(v.summary, v.notes, v.content) ?? R };
      break;
    case "kol_insight":
      out = { title: T, observation: first_text(v.observation, v.content, v.notes) ?? "", categories: [], implication: "", uncertainty: "", next_question: "" };
      break;
    case "task":
      out = { title: T, priority: v.priority ?? "normal", due_at: v.due_at ?? null, notes: v.notes ?? R };
      break;
    case "waiting":
      out = { title: T, waiting_for: v.waiting_for ?? "", follow_up_at: v.follow_up_at ?? null, notes: v.notes ?? R };
      break;
    case "calendar":
      out = { title: T, start_at: v.start_at ?? null, end_at: v.end_at ?? null, all_day: v.all_day ?? false, kind: "other", notes: v.notes ?? R };
      break;
    case "resume_point":
      out = { title: T, current_state: first_text(v.current_state, v.notes, v.summary, v.content) ?? R, next_step: v.next_step ?? "", remember: v.remember ?? "" };
      break;
    default:
      out = { content: v.content ?? T };
  }
  for (const member of ["time_basis", "time_reason", "unknowns"]) if (v[member] !== undefined) out[member] = v[member];
  if (LINKABLE_KINDS.has(kind) && v.clinical_work_id !== undefined) out.clinical_work_id = v.clinical_work_id;
  const evidence = v.field_evidence;
  if (evidence && typeof evidence === "object" && !Array.isArray(evidence)) {
    const kept = Object.entries(evidence as Payload)
      .filter(([field]) => field in out && JSON.stringify(out[field]) === JSON.stringify(v[field]));
    if (kept.length > 0) out.field_evidence = Object.fromEntries(kept);
  }
  return { payload: out, status_repaired: false };
}

// What the editor opens with: the payload for the proposal's own kind, and for an item
// without notes the summary, next step and content it was given as notes.
export function editor_payload(p: AiProposal): { payload: Payload; status_repaired: boolean } {
  const converted = convert_payload_for_kind(p, payload_of(p), p.kind, p.title);
  const out = converted.payload;
  if (["task", "waiting", "calendar"].includes(p.kind) && !("notes" in out)) {
    const parts = [out.summary, out.next_step, out.content].filter((v): v is string => typeof v === "string" && v.trim() !== "");
    if (parts.length > 0) out.notes = parts.join("\n");
  }
  return converted;
}

// ---- the clinical study of an item ----

// The link chosen for the item; an update records the link revision it was chosen against.
export function with_clinical(payload: Payload, work_id: number | null, link_revision?: number): Payload {
  const out: Payload = { ...payload, clinical_work_id: work_id };
  if (out.clinical_relation_revision === undefined && link_revision !== undefined) out.clinical_relation_revision = link_revision;
  return out;
}

// ---- the expert insight ----

export type { Expert } from "../api/experts";

// The expert chosen for an insight, with the revision it was chosen against.
export function with_expert(payload: Payload, expert: Expert | undefined): Payload {
  const out = { ...payload };
  if (expert) {
    out.expert_id = expert.id;
    out.expert_revision = expert.revision;
  } else {
    delete out.expert_id;
    delete out.expert_revision;
  }
  return out;
}

// Categories typed one per line or comma-separated, each once, blanks dropped.
export function parse_categories(text: string): string[] {
  return [...new Set(text.split(/[\n,，、]/).map((c) => c.trim()).filter((c) => c !== ""))];
}

export const expert_label = (e: Expert) =>
  [e.name, e.institution, e.department ?? e.specialty].filter((part) => typeof part === "string" && part !== "").join(" · ");

/** Why an insight proposal cannot be saved as it stands, or an empty list. */
export function insight_problems(payload: Payload, operation: string, experts: readonly Expert[], en: boolean): string[] {
  const say = in_language(en);
  const problems: string[] = [];
  const expert = experts.find((e) => e.id === payload.expert_id);
  if (!expert) problems.push(say("aiReview.chooseOneExpert"));
  else if (expert.archived || expert.revision !== payload.expert_revision) {
    problems.push(say("aiReview.expertChanged"));
  }
  if (typeof payload.observation !== "string" || payload.observation.trim() === "") {
    if (operation !== "update" || payload.observation !== undefined) problems.push(say("aiReview.enterTheObservation"));
  }
  const categories = payload.categories;
  if (categories !== undefined || operation !== "update") {
    const valid = Array.isArray(categories) && categories.length > 0 && categories.length <= 12 &&
      categories.every((c) => typeof c === "string" && c.trim() !== "" && [...c].length <= 80);
    if (!valid) problems.push(say("aiReview.categoriesRange"));
  }
  return problems;
}
