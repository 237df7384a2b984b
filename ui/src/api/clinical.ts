import { run_command } from "../services/commands";

// Which clinical study a task, waiting item, event or note is also shown under.
export interface ClinicalLink {
  clinical_work_id: number | null;
  revision: number;
}

export interface ClinicalTarget {
  entityKind: string;
  entityId: number;
}

export const get_clinical_link = (target: ClinicalTarget) => run_command("get_clinical_link", { ...target }) as Promise<unknown>;
export const set_clinical_link = (target: ClinicalTarget, clinicalWorkId: number | null, expectedRevision: number) =>
  run_command("set_clinical_link", { ...target, clinicalWorkId, expectedRevision }) as Promise<unknown>;
