import { run_command } from "../services/commands";

// The expert records the review and the conversations read, as the back end writes them.

export interface Expert {
  id: number;
  name: string;
  institution: string;
  department?: string;
  specialty?: string;
  archived: boolean | number;
  revision: number;
  project_ids_json?: string;
}

export interface InsightRef {
  id: number;
  title: string;
  expert_id: number | null;
}

export const list_kol_experts = () => run_command("list_kol_experts") as Promise<Expert[]>;
export const list_kol_insights = (expertId: number | null) => run_command("list_kol_insights", { expertId }) as Promise<InsightRef[]>;
