import type { MemoryEdit } from "../../api/memory";
import { translate } from "../../services/i18n";
import type { MessageKey } from "../../i18n/zh-CN";

// The kinds a memory can prefer, in the order the dialog offers them.
export const MEMORY_KINDS: [string, MessageKey][] = [
  ["work", "memory.kindWork"],
  ["task", "memory.kindTask"],
  ["waiting", "memory.kindWaiting"],
  ["calendar", "memory.kindCalendar"],
  ["inbox", "memory.kindInbox"],
  ["resume_point", "memory.kindResumePoint"],
  ["kol_insight", "memory.kindKolInsight"],
];

const lang_of = (en: boolean) => (en ? "en-US" : "zh-CN");

export function kind_label(kind: string, en: boolean): string {
  const found = MEMORY_KINDS.find(([key]) => key === kind);
  return found ? translate(found[1], {}, lang_of(en)) : kind;
}

export function entry_label(total: number, en: boolean): string {
  const base = translate("memory.entryLabel", {}, lang_of(en));
  return total !== 0 ? `${base} · ${total}` : base;
}

// Saving with the first entry (no preferred kind) sends the suggested kind.
export function correction_args(memory: { id: number; updated_at: number; suggested_kind: string }, kind: string | null, work_id: number | null): MemoryEdit {
  return { id: memory.id, expectedUpdatedAt: memory.updated_at, preferredKind: kind ?? memory.suggested_kind, workId: work_id };
}

export function forget_args(memory: { id: number; updated_at: number }): MemoryEdit {
  return { id: memory.id, expectedUpdatedAt: memory.updated_at, preferredKind: null, workId: null };
}
