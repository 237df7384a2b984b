import { run_command } from "../services/commands";

export interface CapturedNote {
  id: number;
  [field: string]: unknown;
}

export interface NoteArgs {
  content: string;
  workId: number | null;
  entityKind: string | null;
  entityId: number | null;
}

export const capture_work_note = (args: NoteArgs) => run_command("capture_work_note", { ...args }) as Promise<CapturedNote>;
