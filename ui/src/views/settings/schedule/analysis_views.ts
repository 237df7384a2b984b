import type { AnalysisRun } from "../../../api/analysis";

// What the secretary's status, the coverage panel and the saved answer show, as plain
// values: the views render them as text only.

export const RHYTHMS = [30, 60, 180, 360, 720, 1440];

// The offered cadences, with the stored value when it is none of them.
export function rhythm_options(stored: number | null): number[] {
  const options = [...RHYTHMS];
  if (stored !== null && !options.includes(stored)) options.push(stored);
  return options.sort((a, b) => a - b);
}

// A chosen cadence as saved: none for a value that is not a finite number.
export function chosen_interval(value: unknown): number | null {
  const n = typeof value === "number" ? value : Number(value);
  if (!Number.isFinite(n)) return null;
  return Math.min(1440, Math.max(30, Math.round(n)));
}

// The time of the latest analysis: the first completed run, else the first run.
export function latest_analysis_time(runs: AnalysisRun[]): number | null {
  const run = runs.find((r) => r.status === "completed") ?? runs[0];
  if (!run) return null;
  return run.finished_at ?? run.started_at;
}

export type FileStatus = "read" | "excerpt" | "unread" | "indexed" | "unavailable";

export interface Coverage {
  read: number;
  excerpted: number;
  unread: number;
  unavailable: number;
  omitted: number;
  partial: boolean;
  files: { path: string; status: FileStatus }[];
}

const FILE_STATUSES: FileStatus[] = ["read", "excerpt", "unread", "indexed", "unavailable"];

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? Math.max(0, Math.floor(value)) : 0;
}

// The coverage of a run's source counts; none when the text shows no documents read.
export function coverage_of(text: string | null | undefined): Coverage | null {
  let value: unknown;
  try {
    value = JSON.parse(text ?? "{}");
  } catch {
    return null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.documents_read !== "number") return null;
  const c = {
    read: count(record.documents_read),
    excerpted: count(record.documents_excerpted),
    unread: count(record.documents_unread),
    unavailable: count(record.documents_unavailable),
    omitted: count(record.documents_metadata_omitted),
  };
  const files: Coverage["files"] = [];
  for (const entry of Array.isArray(record.document_coverage) ? record.document_coverage : []) {
    if (!entry || typeof entry !== "object" || typeof (entry as { path?: unknown }).path !== "string") continue;
    const status = (entry as { status?: unknown }).status;
    files.push({
      path: (entry as { path: string }).path,
      status: FILE_STATUSES.includes(status as FileStatus) ? (status as FileStatus) : "unread",
    });
  }
  return { ...c, partial: c.excerpted + c.unread + c.unavailable + c.omitted > 0, files };
}

export function warnings_of(text: string): string[] {
  try {
    const value: unknown = JSON.parse(text);
    if (Array.isArray(value)) return value.map((w) => (typeof w === "string" ? w : JSON.stringify(w)));
  } catch {
    // fall through
  }
  return ["核对提示暂时无法读取"];
}

const LABELS: Record<string, string> = {
  summary: "分析摘要", proposals: "建议", title: "标题", reason: "整理依据", notes: "补充说明", goal: "目标",
  current_state: "当前进展", next_step: "下一步", observation: "观察", source_refs: "模型提供的来源（待核对）",
  kind: "类型", confidence: "模型自报置信度", implication: "可能影响", uncertainty: "待核实",
  next_question: "下一次交流", description: "说明", content: "内容", text: "内容", payload: "建议填写内容",
  work_id: "项目编号", expert_id: "专家编号", field_evidence: "字段依据（待核对）", operation: "动作",
};

// A value as readable lines.
export function written_out(value: unknown, depth = 0): string {
  if (value === null || value === undefined) return "";
  if (typeof value !== "object") return String(value);
  if (depth > 12) return JSON.stringify(value);
  if (Array.isArray(value)) {
    return value.map((v) => written_out(v, depth + 1)).filter((line) => line !== "").map((line) => `• ${line}`).join("\n");
  }
  return Object.entries(value as Record<string, unknown>)
    .map(([key, v]) => `${LABELS[key] ?? key}：${written_out(v, depth + 1)}`)
    .join("\n");
}

export interface AnswerSection {
  title: string | null;
  text: string;
}

// The sections of a saved answer: its summary, one per proposal and the rest.
export function answer_sections(raw: string): AnswerSection[] {
  if (raw === "") return [];
  const text = raw.trim().replace(/^```(?:json)?[^\S\n]*\n?/i, "").replace(/\n?```$/, "").trim();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [{ title: null, text: raw }];
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return [{ title: null, text: raw }];
  const record = value as Record<string, unknown>;
  if (!Array.isArray(record.proposals)) return [{ title: null, text: written_out(record) }];
  const sections: AnswerSection[] = [];
  if (record.summary !== undefined && record.summary !== null && record.summary !== "") {
    sections.push({ title: "分析摘要", text: written_out(record.summary) });
  }
  record.proposals.forEach((proposal, index) => {
    const title = proposal && typeof proposal === "object" ? (proposal as { title?: unknown }).title : undefined;
    sections.push({ title: `${index + 1}. ${typeof title === "string" && title ? title : "模型建议"}`, text: written_out(proposal) });
  });
  const rest = Object.fromEntries(Object.entries(record).filter(([key]) => key !== "summary" && key !== "proposals"));
  if (Object.keys(rest).length > 0) sections.push({ title: "其他内容", text: written_out(rest) });
  return sections.length > 0 ? sections : [{ title: null, text: raw }];
}
