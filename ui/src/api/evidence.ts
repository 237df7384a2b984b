import { run_command } from "../services/commands";

// A cited material read again from its stored copy: its record and its segments.
export interface MaterialPreview {
  material?: Record<string, unknown>;
  segments?: unknown;
}

export const get_kol_material_preview = (args: { id: number; segmentId: number; expectedBlobHash: string }) =>
  run_command("get_kol_material_preview", { ...args }) as Promise<MaterialPreview>;
