import { run_command } from "../services/commands";

// The expert records travel as the back end writes them; the views read their fields
// through the helpers of views/kol/kol_rules.ts, so a record here is a plain field map.
export type KolRecord = Record<string, unknown>;

// A material read again from its stored copy: its record and its segments.
export interface MaterialPreview {
  material?: KolRecord;
  segments?: unknown;
}

export interface KolNote {
  expertId: number | null;
  workId: number | null;
  inboxId: number | null;
  content: string;
  occurredAt: number | null;
}

export type KolPurpose = "organize" | "prepare" | "synthesize";

// A caller that reads the records as a shape of its own names it (api/experts.ts).
export const list_kol_experts = <T = KolRecord>() => run_command("list_kol_experts") as Promise<T[]>;
export const list_kol_notes = (expertId: number | null) => run_command("list_kol_notes", { expertId }) as Promise<KolRecord[]>;
export const list_kol_drafts = (expertId: number | null) => run_command("list_kol_drafts", { expertId }) as Promise<KolRecord[]>;
export const list_kol_insights = <T = KolRecord>(expertId: number | null) =>
  run_command("list_kol_insights", { expertId }) as Promise<T[]>;
export const list_kol_followups = (expertId: number | null) =>
  run_command("list_kol_followups", { expertId }) as Promise<KolRecord[]>;
export const list_kol_materials = (expertId: number | null) =>
  run_command("list_kol_materials", { expertId }) as Promise<KolRecord[]>;
export const save_kol_expert = (expert: KolRecord) => run_command("save_kol_expert", expert) as Promise<KolRecord>;
export const delete_kol_expert = (id: unknown, confirmationName: string, expectedRevision: unknown) =>
  run_command("delete_kol_expert", { id, confirmationName, expectedRevision }) as Promise<KolRecord>;
export const capture_kol_note = (note: KolNote) => run_command("capture_kol_note", { ...note }) as Promise<unknown>;
// The analysis as a background job; its result when it ends.
export const analyze_kol = (expertId: number | null, purpose: KolPurpose, locale: string) =>
  run_command("analyze_kol", { expertId, purpose, locale }) as Promise<KolRecord>;
export const review_kol_draft = (id: unknown, revision: unknown, decision: string, payload: unknown) =>
  run_command("review_kol_draft", { id, revision, decision, payload }) as Promise<unknown>;
export const review_kol_insight = (id: unknown, status: string, note: string) =>
  run_command("review_kol_insight", { id, status, note }) as Promise<unknown>;
// The import as a background job: the files saved and those that failed.
export const import_kol_materials = (expertId: number | null, paths: string[]) =>
  run_command("import_kol_materials", { expertId, paths }) as Promise<KolRecord>;
// Reading again as a background job.
export const read_kol_materials = (expertId: number | null, ids: unknown[], force: boolean) =>
  run_command("read_kol_materials", { expertId, ids, force }) as Promise<unknown>;
export const remove_kol_material = (id: unknown, expectedRevision: unknown) =>
  run_command("remove_kol_material", { id, expectedRevision }) as Promise<KolRecord>;
// A citation names its segment and the stored copy it was read from.
export const get_kol_material_preview = (id: unknown, cited?: { segmentId: number; expectedBlobHash: string }) =>
  run_command("get_kol_material_preview", { id, ...cited }) as Promise<MaterialPreview>;
export const update_kol_material = (id: unknown, expectedRevision: unknown, description: string) =>
  run_command("update_kol_material", { id, expectedRevision, description }) as Promise<unknown>;
export const reveal_kol_material = (id: unknown) => run_command("reveal_kol_material", { id }) as Promise<unknown>;
