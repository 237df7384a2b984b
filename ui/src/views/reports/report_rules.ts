// What the Reports view reads of stored reports: findings, their sources, the
// numbered entries of a report without findings, and custom periods.
import { date_text, local_midnight, seconds_of } from "../../services/local_time";
import type { Report } from "../../api/reports";
import { is_coded_text, type CodedText } from "../../i18n/backend";
export type { Report, Schedule } from "../../api/reports";

export interface Source {
  source_type?: unknown;
  entity_id?: unknown;
  content_hash?: unknown;
  title?: unknown;
  trust?: unknown;
  location?: Record<string, unknown>;
}

export interface Finding {
  category: string;
  project_id: number | null;
  headline: string;
  change: string;
  impact: string;
  next_action: string;
  certainty: string;
  horizon: string;
  evidence_refs: Source[];
  sources: Source[];
}

function parsed(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function text_of(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function matches(ref: Source, source: Source): boolean {
  if (source.source_type !== ref.source_type || source.entity_id !== ref.entity_id) return false;
  return ref.content_hash === undefined || ref.content_hash === null || source.content_hash === ref.content_hash;
}

export function evidence_sources(report: Report): Source[] {
  const evidence = parsed(report.evidence_json) as { sources?: unknown } | null;
  return evidence && Array.isArray(evidence.sources) ? (evidence.sources as Source[]) : [];
}

// The findings of a report-spec-v2 report, each with the stored sources it cites.
export function report_findings(report: Report): Finding[] {
  const structured = parsed(report.structured_json) as { version?: unknown; items?: unknown } | null;
  if (!structured || structured.version !== "report-spec-v2" || !Array.isArray(structured.items)) return [];
  if (report.evidence_json !== null && parsed(report.evidence_json) === null) return [];
  const sources = evidence_sources(report);
  return structured.items.filter((item): item is Record<string, unknown> => item !== null && typeof item === "object")
    .map((item) => {
      const refs = Array.isArray(item.evidence_refs) ? (item.evidence_refs as Source[]) : [];
      return {
        category: text_of(item.category),
        project_id: typeof item.project_id === "number" ? item.project_id : null,
        headline: text_of(item.headline),
        change: text_of(item.change),
        impact: text_of(item.impact),
        next_action: text_of(item.next_action),
        certainty: text_of(item.certainty),
        horizon: text_of(item.horizon),
        evidence_refs: refs,
        sources: sources.filter((source) => refs.some((ref) => matches(ref, source))),
      };
    });
}

// A completed report whose answer was kept although its format or evidence could not be checked.
export function kept_unchecked(report: Report): boolean {
  const structured = parsed(report.structured_json) as { review_required?: unknown } | null;
  return report.status === "completed" && structured?.review_required === true;
}

// The notice a report kept unchecked is headed by, by its code; its content then starts with
// the notice's own text, which the page shows in its language instead.
export function report_notice(report: Report): CodedText | null {
  const structured = parsed(report.structured_json) as { notice?: unknown } | null;
  return is_coded_text(structured?.notice) ? structured.notice : null;
}

export function report_body(report: Report): string {
  const content = report.content ?? "";
  const notice = report_notice(report);
  return notice && content.startsWith(notice.text) ? content.slice(notice.text.length).trimStart() : content;
}

export function report_warnings(report: Report): string[] {
  const structured = parsed(report.structured_json) as { warnings?: unknown } | null;
  if (!structured || !Array.isArray(structured.warnings)) return [];
  return structured.warnings.filter((w): w is string => typeof w === "string");
}

// A report shown without findings: numbered lines start entries, other lines join the last.
export function content_entries(content: string): string[] {
  const entries: string[] = [];
  for (const raw of content.split("\n")) {
    const line = raw.trim();
    const numbered = /^\d+[.)、]\s+(.*)$/.exec(line);
    if (numbered) entries.push(numbered[1] ?? "");
    else if (entries.length === 0 && line !== "") entries.push(line);
    else if (entries.length > 0 && line !== "") entries[entries.length - 1] += `\n${line}`;
  }
  return entries;
}

export function coverage_incomplete(report: Report): boolean {
  const evidence = parsed(report.evidence_json) as { coverage_notes?: unknown; source_counts?: unknown } | null;
  if (!evidence) return false;
  const notes = evidence.coverage_notes;
  if (notes && typeof notes === "object" && Object.keys(notes).length > 0) return true;
  const counts = evidence.source_counts as { period_changes_omitted?: unknown } | undefined;
  return typeof counts?.period_changes_omitted === "number" && counts.period_changes_omitted > 0;
}

export function cited_weekly_count(report: Report): number {
  const ids = parsed(report.source_report_ids_json);
  return Array.isArray(ids) ? ids.length : 0;
}

/** "2025-06-08" from a date input as its local midnight, or null. */
function date_input_midnight(text: string): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  return Number.isNaN(date.getTime()) || date.getDate() !== Number(match[3]) ? null : date;
}

// From the start date's midnight to the midnight after the end date; null when not after.
export function custom_period(start: string, end: string): { start: number; end: number } | null {
  const from = date_input_midnight(start);
  const to = date_input_midnight(end);
  if (!from || !to) return null;
  const period = { start: seconds_of(from), end: seconds_of(local_midnight(to, 1)) };
  return period.end > period.start ? period : null;
}

// The source can be opened: not deleted, located here, with a record id.
export function openable(source: Source): boolean {
  const location = source.location;
  return source.trust !== "deleted" && !!location && location.available === true && location.remote_only !== true &&
    typeof location.entity_id === "number" && location.entity_id > 0;
}

// Keeping a finding's next step in the inbox: one key per finding, one origin line that
// says where it came from, so that a second confirmation finds the first one's item.
export function next_step_key(report: Report, finding: Finding, index: number): string {
  return `${finding.project_id ?? "independent"}:report:${report.id}:${index}`;
}

export function next_step_origin(report: Report, finding: Finding, index: number, project_title: string | null): string {
  const kind = report.kind === "monthly" ? "月报 / Monthly report" : "周报 / Weekly report";
  const dates = `${date_text(report.period_start)}—${date_text(report.period_end - 1)}`;
  return [kind, dates, project_title ?? "独立事项 / Independent work", `${index + 1}. ${finding.headline}`].join(" · ");
}

export function next_step_text(draft: string, origin: string): string {
  return `${draft.trim()}\n\n${origin}`;
}

// The inbox item that already holds this step, if any.
export function saved_step(items: { id: number; content: string }[], text: string, origin: string): number | undefined {
  return items.find((item) => item.content === text || item.content.endsWith(`\n\n${origin}`))?.id;
}
