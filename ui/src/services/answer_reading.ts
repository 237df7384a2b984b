// The saved answer of an analysis as a reader wants it: what each suggestion does, on which
// record (by its title), when (as dates) and why. What only the program needs (ids, snapshot
// paths, revision tokens) stays in the original response below it.
import { code_label } from "./codes";
import { FIELD_LABELS } from "../i18n/field_labels";
import { translate, type Params } from "./i18n";
import { full_time_text } from "./local_time";
import type { MessageKey } from "../i18n/zh-CN";

export interface AnswerSection {
  title: string | null;
  text: string;
}

/** Titles of the records an answer names by id. */
export interface AnswerNames {
  works: ReadonlyMap<number, string>;
  experts: ReadonlyMap<number, string>;
}

export const NO_NAMES: AnswerNames = { works: new Map(), experts: new Map() };

type Record_ = Record<string, unknown>;

// What only the program reads: record ids, snapshot pointers, revision and hash tokens.
const INTERNAL = /(^|_)(id|ids|path|revision|hash|fingerprint|dedupe_key)$/;
const TIME_KEY = /(_at|_start|_end|^timestamp)$/;
const PRIORITIES: Record<string, MessageKey> = { low: "aiReview.priorityLow", normal: "aiReview.priorityNormal", high: "aiReview.priorityHigh" };

const as_record = (value: unknown): Record_ | null =>
  value && typeof value === "object" && !Array.isArray(value) ? (value as Record_) : null;
const whole = (value: unknown): number | null => (typeof value === "number" && Number.isSafeInteger(value) ? value : null);

class Reader {
  constructor(private readonly names: AnswerNames, private readonly lang: string) {}

  t(key: MessageKey, params?: Params): string {
    return translate(key, params, this.lang);
  }

  line(label: string, value: string): string {
    return `${label}${this.t("common.colon")}${value}`;
  }

  label(key: string): string {
    const known = FIELD_LABELS[key];
    return known ? this.t(known) : key.replace(/_/g, " ");
  }

  work(id: unknown): string {
    const n = whole(id);
    const title = n === null ? undefined : this.names.works.get(n);
    return title ? this.t("common.quoted", { text: title }) : this.t("answer.unlistedProject");
  }

  // A member's value in words: times as dates, codes by their labels, lists one per line.
  value(key: string, value: unknown, depth: number): string {
    if (value === null || value === undefined || value === "") return "";
    if (TIME_KEY.test(key) && whole(value) !== null && (value as number) > 0) return full_time_text(value as number);
    if (key === "status" && typeof value === "string") return code_label("status", value, this.lang);
    if (key === "priority" && typeof value === "string" && PRIORITIES[value]) return this.t(PRIORITIES[value]);
    if (key === "kind" && typeof value === "string") return code_label("event_kind", value, this.lang);
    if (key === "confidence" && typeof value === "number") return `${Math.round(value * 100)}%`;
    if (key === "time_basis") return value === "explicit" ? this.t("answer.timeExplicit") : value === "inferred" ? this.t("answer.timeInferred") : String(value);
    if (typeof value === "boolean") return value ? this.t("answer.yes") : this.t("answer.no");
    if (Array.isArray(value)) {
      const items = value.map((v) => this.value(key, v, depth + 1)).filter((v) => v !== "");
      return items.length <= 1 ? items.join("") : items.map((v) => `\n• ${v}`).join("");
    }
    const record = as_record(value);
    if (record) return depth > 6 ? "" : this.members(record, depth + 1).map((l) => `\n  ${l}`).join("");
    return String(value);
  }

  members(record: Record_, depth = 0, skip: ReadonlySet<string> = new Set()): string[] {
    return Object.entries(record)
      .filter(([key]) => !INTERNAL.test(key) && !skip.has(key) && key !== "field_evidence" && key !== "source_refs")
      .map(([key, v]) => [key, this.value(key, v, depth)] as const)
      .filter(([, text]) => text !== "")
      .map(([key, text]) => this.line(this.label(key), text));
  }

  // What the suggestion does ("新建 · 任务计划") and where.
  what(p: Record_): string[] {
    const kind = typeof p.kind === "string" ? p.kind : "";
    const action = `${code_label("proposal_action", p.operation, this.lang)} · ${code_label("proposal_kind", kind, this.lang)}`;
    const lines = [this.line(this.t("answer.what"), action)];
    if (kind === "work" && p.operation === "update") lines.push(this.line(this.t("answer.project"), this.work(p.target_id)));
    else if (p.work_id !== null && p.work_id !== undefined) lines.push(this.line(this.t("answer.project"), this.work(p.work_id)));
    const payload = as_record(p.payload);
    const expert = whole(payload?.expert_id);
    if (whole(payload?.clinical_work_id) !== null) lines.push(this.line(this.t("answer.clinicalProject"), this.work(payload?.clinical_work_id)));
    if (expert !== null) lines.push(this.line(this.t("answer.expert"), this.names.experts.get(expert) ?? this.t("answer.unlistedExpert")));
    return lines;
  }

  // The sources the model cited: their kind, the title where it is known, and their date.
  sources(refs: unknown): string[] {
    if (!Array.isArray(refs)) return [];
    return refs.flatMap((ref) => {
      const r = as_record(ref);
      if (!r) return [];
      const type = String(r.source_type ?? r.type ?? "");
      const parts = [code_label("source_kind", type, this.lang)];
      const id = whole(r.entity_id);
      if (type === "work" && id !== null && this.names.works.has(id)) parts.push(this.t("common.quoted", { text: this.names.works.get(id) }));
      if (type === "expert" && id !== null && this.names.experts.has(id)) parts.push(this.names.experts.get(id)!);
      const time = whole(r.timestamp);
      if (time !== null && time > 0) parts.push(full_time_text(time));
      return [`• ${parts.join(" · ")}`];
    });
  }

  // Each field's quote and whether it was stated or suggested; the pointer into the snapshot stays out.
  evidence(payload: Record_ | null): string[] {
    const fields = as_record(payload?.field_evidence);
    if (!fields) return [];
    return Object.entries(fields).flatMap(([field, item]) => {
      const e = as_record(item);
      if (!e || typeof e.quote !== "string" || !e.quote) return [];
      const basis = e.basis === "explicit" ? this.t("answer.basisExplicit") : e.basis === "suggestion" ? this.t("answer.basisSuggestion") : "";
      return [`• ${this.line(this.label(field), `“${e.quote}”`)}${basis ? ` · ${basis}` : ""}`];
    });
  }

  proposal(p: Record_): string {
    const payload = as_record(p.payload);
    const lines = this.what(p);
    // The card's title is the section's heading already.
    if (payload) lines.push(...this.members(payload, 0, new Set(payload.title === p.title ? ["title"] : [])));
    if (typeof p.reason === "string" && p.reason) lines.push(this.line(this.t("aiReview.reason"), p.reason));
    if (typeof p.confidence === "number") lines.push(this.line(this.t("answer.confidence"), this.value("confidence", p.confidence, 0)));
    const sources = this.sources(p.source_refs);
    if (sources.length) lines.push(`${this.t("answer.sources")}${this.t("common.colon")}`, ...sources);
    const evidence = this.evidence(payload);
    if (evidence.length) lines.push(`${this.t("answer.fieldEvidence")}${this.t("common.colon")}`, ...evidence);
    return lines.join("\n");
  }
}

// The text between an optional opening fence line and its closing fence.
function unfenced(raw: string): string {
  return raw.trim().replace(/^```(?:json)?[^\S\n]*\n?/i, "").replace(/\n?```$/, "").trim();
}

/** The sections of a saved answer: its summary, one per suggestion and the rest, in the page's language. */
export function answer_sections(raw: string, names: AnswerNames = NO_NAMES, lang = "zh-CN"): AnswerSection[] {
  if (raw === "") return [];
  let value: unknown;
  try {
    value = JSON.parse(unfenced(raw));
  } catch {
    return [{ title: null, text: raw }];
  }
  const record = as_record(value);
  if (!record) return [{ title: null, text: raw }];
  const reader = new Reader(names, lang);
  const summary = reader.value("summary", record.summary, 0);
  if (!Array.isArray(record.proposals)) {
    const lines = [...(summary ? [reader.line(reader.t("answer.summary"), summary)] : []), ...reader.members(record, 0, new Set(["summary"]))];
    return [{ title: null, text: lines.join("\n") || raw }];
  }
  const sections: AnswerSection[] = [];
  if (summary) sections.push({ title: reader.t("answer.summary"), text: summary });
  record.proposals.forEach((item, index) => {
    const p = as_record(item) ?? {};
    const title = typeof p.title === "string" && p.title ? p.title : reader.t("answer.untitled");
    sections.push({ title: `${index + 1}. ${title}`, text: reader.proposal(p) });
  });
  const rest = Object.fromEntries(Object.entries(record).filter(([key]) => key !== "summary" && key !== "proposals"));
  const others = reader.members(rest);
  if (others.length > 0) sections.push({ title: reader.t("answer.other"), text: others.join("\n") });
  return sections.length > 0 ? sections : [{ title: null, text: raw }];
}
