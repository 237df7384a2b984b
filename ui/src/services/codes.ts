// Codes the back end sends, each kind through one table to a catalogue text of the current language.
// A code outside its table gets the kind's neutral text, so a bare code never reaches the page.
import { has_key, language, translate } from "./i18n";
import { JOB_KIND_NAMES } from "./job_kinds";
import type { MessageKey } from "../i18n/zh-CN";

interface CodeTable {
  /** Catalogue prefix of the known codes. */
  prefix: string;
  values: readonly string[];
  /** Catalogue key for a code outside the table. */
  fallback: MessageKey;
}

const TABLES = {
  // Works, tasks and waiting items.
  status: {
    prefix: "status",
    values: ["active", "paused", "waiting", "done", "archived", "next", "doing", "scheduled", "resolved", "open"],
    fallback: "code.unknown.status",
  },
  job_status: {
    prefix: "code.jobStatus",
    values: ["running", "completed", "failed", "interrupted", "reused", "pending"],
    fallback: "code.unknown.status",
  },
  proposal_status: {
    prefix: "code.proposalStatus",
    values: ["pending", "deferred", "confirmed", "rejected", "superseded"],
    fallback: "code.unknown.status",
  },
  // Calendar events.
  event_kind: {
    prefix: "kind",
    values: ["meeting", "kol_visit", "deadline", "travel", "work_block", "other"],
    fallback: "kind.other",
  },
  direction: { prefix: "code.direction", values: ["en-to-zh", "zh-to-en", "auto"], fallback: "code.unknown.direction" },
  job_kind: {
    prefix: "job",
    values: JOB_KIND_NAMES,
    fallback: "code.unknown.job",
  },
  trigger: {
    prefix: "code.trigger",
    values: ["manual", "interval", "daily", "inbox_capture", "workspace_import", "retry"],
    fallback: "code.unknown.trigger",
  },
  proposal_kind: {
    prefix: "proposal.kind",
    values: ["work", "task", "waiting", "calendar", "inbox", "resume_point", "kol_insight"],
    fallback: "code.unknown.kind",
  },
  proposal_action: {
    prefix: "code.action",
    values: ["create", "update", "delete", "complete", "resolve", "archive", "link"],
    fallback: "code.unknown.action",
  },
  storage_category: {
    prefix: "code.category",
    values: ["extracted", "cognition", "temp", "temporary", "coverage", "backup", "logs", "webview", "kol_material"],
    fallback: "code.unknown.category",
  },
  // Kinds of the sources an answer or an insight cites.
  source_kind: {
    prefix: "code.source",
    values: [
      "work", "task", "waiting", "calendar", "inbox", "resume", "resume_point", "activity", "kol_material", "document",
      "proposal", "report", "brief", "kol_note", "expert", "kol_insight", "kol_followup", "coverage", "cognition",
    ],
    fallback: "code.source.other",
  },
} satisfies Record<string, CodeTable>;

export type CodeKind = keyof typeof TABLES;

export function code_label(kind: CodeKind, code: unknown, lang: string = language.get()): string {
  const table: CodeTable = TABLES[kind];
  const value = typeof code === "string" ? code : typeof code === "number" ? String(code) : "";
  const key = `${table.prefix}.${value}`;
  return translate(table.values.includes(value) && has_key(key) ? key : table.fallback, {}, lang);
}

/** Every code of a kind, for choosers that offer them all. */
export function codes_of(kind: CodeKind): readonly string[] {
  return TABLES[kind].values;
}

/** Every known code of every kind with its catalogue key, for checks that no code is shown bare. */
export function known_codes(): { kind: CodeKind; code: string; key: string }[] {
  return (Object.keys(TABLES) as CodeKind[]).flatMap((kind) =>
    TABLES[kind].values.map((code) => ({ kind, code, key: `${TABLES[kind].prefix}.${code}` })),
  );
}
