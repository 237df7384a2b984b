// The kinds a memory can prefer, in the order the dialog offers them.
export const MEMORY_KINDS: [string, string, string][] = [
  ["work", "项目", "Project"],
  ["task", "任务计划", "Task"],
  ["waiting", "等待事项", "Waiting"],
  ["calendar", "日历", "Calendar"],
  ["inbox", "收件箱", "Inbox"],
  ["resume_point", "项目进展", "Progress"],
  ["kol_insight", "专家洞察", "Expert insight"],
];

export function kind_label(kind: string, en: boolean): string {
  const found = MEMORY_KINDS.find(([key]) => key === kind);
  return found ? (en ? found[2] : found[1]) : kind;
}

export function entry_label(total: number, en: boolean): string {
  const base = en ? "Memory & undo" : "分类记忆与撤销";
  return total !== 0 ? `${base} · ${total}` : base;
}

// Saving with the first entry (no preferred kind) sends the suggested kind.
export function correction_args(memory: { id: number; updated_at: number; suggested_kind: string }, kind: string | null, work_id: number | null) {
  return { id: memory.id, expectedUpdatedAt: memory.updated_at, preferredKind: kind ?? memory.suggested_kind, workId: work_id };
}

export function forget_args(memory: { id: number; updated_at: number }) {
  return { id: memory.id, expectedUpdatedAt: memory.updated_at, preferredKind: null, workId: null };
}
