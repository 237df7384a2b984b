// What the Experts view reads of its rows and how the draft editor changes a payload.

import type { MessageKey } from "../../i18n/zh-CN";
import { translate } from "../../services/i18n";

export interface Citation {
  source_id: string;
  quote: string;
}

export interface Insight {
  title: string;
  categories: string[];
  observation: string;
  implication: string;
  uncertainty: string;
  next_question: string;
  citations: Citation[];
}

export interface Action {
  enabled: boolean;
  kind: string;
  title: string;
  work_id: number | null;
  notes: string;
  waiting_for: string;
  at: number | null;
  time_basis: string;
  time_reason: string;
  citations: Citation[];
}

export interface KolOutput {
  summary: string;
  insights: Insight[];
  actions: Action[];
  citations: Citation[];
}

export interface PackSource {
  id: string;
  kind: string;
  title?: string;
  trust?: string;
  timestamp?: number;
  text?: string;
  entity_id?: number;
  location?: Record<string, unknown> | null;
}

export interface Pack {
  sources: PackSource[];
  counts: Record<string, number>;
  omitted: number;
}

export type Row = Record<string, unknown>;

export function num(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

export function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function parse(text: unknown): unknown {
  if (typeof text !== "string") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function citations_of(value: unknown): Citation[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((c): c is Row => c !== null && typeof c === "object")
    .map((c) => ({ source_id: str(c.source_id), quote: str(c.quote) }));
}

// A stored payload as the editor holds it; anything missing reads as empty.
export function read_payload(text: unknown): KolOutput {
  const raw = (parse(text) ?? {}) as Row;
  const list = (v: unknown) => (Array.isArray(v) ? (v as Row[]) : []);
  return {
    summary: str(raw.summary),
    insights: list(raw.insights).map((i) => ({
      title: str(i.title),
      categories: Array.isArray(i.categories) ? i.categories.filter((c): c is string => typeof c === "string") : [],
      observation: str(i.observation),
      implication: str(i.implication),
      uncertainty: str(i.uncertainty),
      next_question: str(i.next_question),
      citations: citations_of(i.citations),
    })),
    actions: list(raw.actions).map((a) => ({
      enabled: a.enabled === true,
      kind: str(a.kind),
      title: str(a.title),
      work_id: num(a.work_id),
      notes: str(a.notes),
      waiting_for: str(a.waiting_for),
      at: num(a.at),
      time_basis: str(a.time_basis),
      time_reason: str(a.time_reason),
      citations: citations_of(a.citations),
    })),
    citations: citations_of(raw.citations),
  };
}

export function read_pack(text: unknown): Pack | null {
  const raw = parse(text) as Row | null;
  if (!raw || typeof raw !== "object" || !Array.isArray(raw.sources)) return null;
  const counts: Record<string, number> = {};
  if (raw.counts && typeof raw.counts === "object") {
    for (const [key, value] of Object.entries(raw.counts as Row)) counts[key] = num(value) ?? 0;
  }
  return {
    sources: (raw.sources as Row[]).map((s) => ({
      id: str(s.id), kind: str(s.kind), title: str(s.title), trust: str(s.trust),
      timestamp: num(s.timestamp) ?? undefined, text: str(s.text), entity_id: num(s.entity_id) ?? undefined,
      location: s.location && typeof s.location === "object" ? (s.location as Row) : null,
    })),
    counts,
    omitted: num(raw.omitted) ?? 0,
  };
}

// A time picked by the user is explicit; clearing it leaves the action unscheduled.
export function with_time(action: Action, at: number | null, reason: string): Action {
  return at === null
    ? { ...action, at: null, time_basis: "unknown", time_reason: "" }
    : { ...action, at, time_basis: "explicit", time_reason: reason };
}

export function without_insight(output: KolOutput, index: number): KolOutput {
  return { ...output, insights: output.insights.filter((_, i) => i !== index) };
}

export function enabled_count(output: KolOutput): number {
  return output.actions.filter((a) => a.enabled).length;
}

// Each value with the catalogue key of its label.
export const CATEGORIES: [string, MessageKey][] = [
  ["practice_barrier", "kol.categoryPracticeBarrier"],
  ["evidence_need", "kol.categoryEvidenceNeed"],
  ["research_opportunity", "kol.categoryResearchOpportunity"],
];

export const ACTION_KINDS: [string, MessageKey][] = [
  ["task", "kol.actionTask"],
  ["waiting", "kol.actionWaiting"],
  ["calendar", "kol.actionCalendar"],
  ["inbox", "kol.actionInbox"],
];

export function categories_of(row: Row): string[] {
  const parsed = parse(row.categories_json);
  return Array.isArray(parsed) ? parsed.filter((c): c is string => typeof c === "string") : [];
}

// The catalogue language of a view that holds it as a flag.
export const lang_of = (en: boolean) => (en ? "en-US" : "zh-CN");

// "待确认" while pending; the label of a draft button.
export function draft_status_label(status: unknown, en: boolean): string {
  const key = status === "pending" ? "kol.draftPending" : status === "confirmed" ? "kol.draftConfirmed" : "kol.draftRejected";
  return translate(key, {}, lang_of(en));
}

export function pending_count(drafts: Row[]): number {
  return drafts.filter((d) => d.status === "pending").length;
}

// The analysis buttons need a note or a readable material.
export function material_available(notes: Row[], materials: Row[]): boolean {
  return notes.length > 0 || materials.some((m) => m.status === "ready" || m.status === "partial");
}

// Over this size no reader, local or model, takes a file: reading it again cannot help.
const MAX_READABLE_BYTES = 52_428_800;

// Whether "read again" can change anything for the material (a model chosen later may read
// what the local reader could not, but nothing reads a file over the size cap).
export function material_can_retry(material: Row): boolean {
  return material.status !== "unsupported" || Number(material.byte_size ?? 0) <= MAX_READABLE_BYTES;
}

// A usable material's text is a note on its coverage; on any other it says why it could not be read.
export function material_note_is_problem(material: Row): boolean {
  return material.status !== "ready" && material.status !== "partial";
}

export function matches_search(expert: Row, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (!needle) return true;
  return [expert.name, expert.institution, expert.department, expert.specialty].map(str).join(" ").toLowerCase().includes(needle);
}
