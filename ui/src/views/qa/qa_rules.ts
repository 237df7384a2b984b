// The Q&A view's rules that hold without a page: reading stored turns, labels and the
// plain-text forms of answers. Model texts stay texts throughout.
import { catalogue_english } from "../../i18n/backend";
import type { Turn } from "../../api/qa";
import { translate } from "../../services/i18n";
import { markdown_to_text } from "../../services/markdown_text";

export type { Session, Turn } from "../../api/qa";

export interface Citation { source_id: string; quote: string }
export interface Statement { text: string; basis: string; citations: Citation[] }
export type Block =
  | { type: "paragraph"; content: Statement }
  | { type: "bullets"; items: Statement[] }
  | { type: "numbered"; items: Statement[] }
  | { type: "table"; columns: string[]; rows: Statement[][] };
export interface ReadableDocument { schema_version: string; title: string; sections: { title: string; blocks: Block[] }[] }
export interface Claim { text: string; basis: string; citations: Citation[] }
export interface Answer { document?: ReadableDocument; claims: Claim[]; gaps: string[] }
export interface Source {
  id: string; kind: string; entity_id: number; title: string; text: string; trust: string;
  location?: Record<string, unknown> | null;
}
export interface Pack { scope_ids: number[]; as_of: number; sources: Source[]; omitted: number; notes: string[] }


function parsed(text: unknown): unknown {
  if (typeof text !== "string") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function scope_ids(text: unknown): number[] {
  const value = parsed(text);
  return Array.isArray(value) ? value.filter((id): id is number => Number.isSafeInteger(id) && id > 0) : [];
}

export function answer_of(turn: Turn): Answer | null {
  const value = parsed(turn.answer_json) as Answer | undefined;
  if (!value || typeof value !== "object" || !Array.isArray(value.claims)) return null;
  return { ...value, gaps: Array.isArray(value.gaps) ? value.gaps : [] };
}

export function pack_of(turn: Turn): Pack | null {
  const value = parsed(turn.evidence_json) as Pack | undefined;
  return value && typeof value === "object" && Array.isArray(value.sources) ? value : null;
}

function is_document(value: unknown): value is ReadableDocument {
  return !!value && typeof value === "object" && Array.isArray((value as ReadableDocument).sections);
}

// The turn's own document, else the one inside its answer.
export function document_of(turn: Turn): ReadableDocument | null {
  if (is_document(turn.document)) return turn.document;
  const answer = answer_of(turn);
  return answer && is_document(answer.document) ? answer.document : null;
}

export const OPEN_STATUSES = new Set(["pending", "running"]);
// A pending turn is still queued: asking again would pay for it twice.
export const RETRY_STATUSES = new Set(["failed", "interrupted"]);

export function statements_of(block: Block): Statement[] {
  if (block.type === "paragraph") return [block.content];
  if (block.type === "table") return block.rows.flat();
  return block.items;
}

const PLAIN_PREFIX: Record<string, string> = { fact: "", inference: "[推断] ", suggestion: "[建议] ", unknown: "[待核实] " };

function plain_statement(statement: Statement): string {
  return (PLAIN_PREFIX[statement.basis] ?? PLAIN_PREFIX.unknown) + markdown_to_text(statement.text);
}

export function document_plain_text(document: ReadableDocument): string {
  const lines = [markdown_to_text(document.title)];
  for (const section of document.sections) {
    lines.push("", markdown_to_text(section.title));
    for (const block of section.blocks) {
      if (block.type === "paragraph") lines.push(plain_statement(block.content));
      else if (block.type === "bullets") lines.push(...block.items.map((s) => `- ${plain_statement(s)}`));
      else if (block.type === "numbered") lines.push(...block.items.map((s, i) => `${i + 1}. ${plain_statement(s)}`));
      else {
        lines.push(block.columns.map(markdown_to_text).join(" | "));
        for (const row of block.rows) lines.push(row.map(plain_statement).join(" | "));
      }
    }
  }
  return lines.join("\n");
}

export function answer_plain_text(answer: Answer, lang: string): string {
  if (is_document(answer.document)) return document_plain_text(answer.document);
  const parts = answer.claims.map((claim) => (claim.basis === "inference" ? translate("qa.plainInference", {}, lang) : "") + markdown_to_text(claim.text));
  if (answer.gaps.length > 0) {
    parts.push([translate("qa.plainUncertain", {}, lang), ...answer.gaps.map(markdown_to_text)].join("\n"));
  }
  return parts.join("\n\n");
}

// The "@" query before the caret: its start and text, or null when no picker opens.
export function at_query(text: string, caret: number): { start: number; query: string } | null {
  const before = text.slice(0, caret);
  const at = before.lastIndexOf("@");
  if (at < 0) return null;
  const query = before.slice(at + 1);
  if (query.length > 80 || /[@\n\r]/.test(query)) return null;
  if (at > 0 && !/\s/.test(before[at - 1] ?? "")) return null;
  return { start: at, query };
}

export function source_by_id(pack: Pack | null, id: string): Source | undefined {
  return pack?.sources.find((source) => source.id === id);
}

// Texts the back end writes into a stored answer in Chinese (the built document's section titles and
// title, the fallback gap and the check messages it carries) are shown in the page's language; any
// other text is the model's own and stays as written.
export function stored_text(text: string, lang: string): string {
  if (lang !== "en-US") return text;
  return catalogue_english(text.trim()) ?? text;
}

/** The document's title, unless it only repeats the question shown above it. */
export function document_heading(document: ReadableDocument, question: string): string | null {
  const squash = (text: string) => text.replace(/\s+/g, " ").trim();
  const title = squash(document.title);
  return title === "" || title === squash(question) ? null : document.title;
}
