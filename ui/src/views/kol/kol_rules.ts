// What the Experts view reads of its rows and how the draft editor changes a payload.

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

export const CATEGORIES: [string, string, string][] = [
  ["practice_barrier", "临床实践障碍", "Practice barriers"],
  ["evidence_need", "证据需求", "Evidence needs"],
  ["research_opportunity", "研究合作机会", "Research opportunities"],
];

export const ACTION_KINDS: [string, string, string][] = [
  ["task", "任务计划", "Task"],
  ["waiting", "等待事项", "Waiting"],
  ["calendar", "日历", "Calendar"],
  ["inbox", "收件箱", "Inbox"],
];

export function categories_of(row: Row): string[] {
  const parsed = parse(row.categories_json);
  return Array.isArray(parsed) ? parsed.filter((c): c is string => typeof c === "string") : [];
}

// "待确认" while pending; the label of a draft button.
export function draft_status_label(status: unknown, en: boolean): string {
  if (status === "pending") return en ? "To review" : "待确认";
  if (status === "confirmed") return en ? "Confirmed" : "已确认";
  return en ? "Rejected" : "已拒绝";
}

export function pending_count(drafts: Row[]): number {
  return drafts.filter((d) => d.status === "pending").length;
}

// The analysis buttons need a note or a readable material.
export function material_available(notes: Row[], materials: Row[]): boolean {
  return notes.length > 0 || materials.some((m) => m.status === "ready" || m.status === "partial");
}

export function matches_search(expert: Row, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (!needle) return true;
  return [expert.name, expert.institution, expert.department, expert.specialty].map(str).join(" ").toLowerCase().includes(needle);
}

// Progress points are cited as resume_point sources; older packs name them resume.
const KIND_LABELS: Record<string, [string, string]> = {
  work: ["项目", "Project"], task: ["任务", "Task"], waiting: ["等待", "Waiting"], calendar: ["日历", "Calendar"],
  inbox: ["收件箱", "Inbox"], resume: ["推进记录", "Progress"], resume_point: ["推进记录", "Progress"],
  activity: ["变动", "Activity"], kol_material: ["专家资料", "Expert material"], document: ["文档", "Document"],
  proposal: ["AI 建议", "AI proposal"], report: ["报告", "Report"], brief: ["简报", "Brief"],
  kol_note: ["交流原话", "Interaction"], expert: ["专家资料", "Expert"], kol_insight: ["洞察假设", "Insight hypothesis"],
  kol_followup: ["专家跟进", "Expert follow-up"], coverage: ["覆盖范围", "Coverage"],
};

export function evidence_kind_label(kind: string, english: boolean): string {
  return KIND_LABELS[kind]?.[english ? 1 : 0] ?? (english ? "Record" : "工作记录");
}
