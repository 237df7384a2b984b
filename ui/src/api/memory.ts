import { run_command } from "../services/commands";

// The classification memories as the back end writes them, and one call per command.

export interface ClassificationMemory {
  id: number;
  cue: string;
  suggested_kind: string;
  preferred_kind: string | null;
  preferred_work_id: number | null;
  accepted: number;
  corrected: number;
  rejected: number;
  updated_at: number;
}

// A memory's preferred kind and project; `preferredKind: null` forgets it.
export interface MemoryEdit {
  id: number;
  expectedUpdatedAt: number;
  preferredKind: string | null;
  workId: number | null;
}

export const list_classification_memories = () =>
  run_command("list_classification_memories") as Promise<ClassificationMemory[]>;
export const edit_classification_memory = (edit: MemoryEdit) =>
  run_command("edit_classification_memory", { ...edit }) as Promise<unknown>;
