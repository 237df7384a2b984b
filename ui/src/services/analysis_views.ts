import type { AnalysisRun } from "../api/analysis";
import { is_coded_text, type CodedText } from "../i18n/backend";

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

// A warning is the back end's text, or that text by its code ({code, params, text}).
export function warnings_of(text: string): (string | CodedText)[] {
  try {
    const value: unknown = JSON.parse(text);
    if (Array.isArray(value)) return value.map((w) => (typeof w === "string" || is_coded_text(w) ? w : JSON.stringify(w)));
  } catch {
    // fall through
  }
  return ["核对提示暂时无法读取"];
}
