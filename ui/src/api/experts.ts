// The expert records the review and the conversations read, as the back end writes them;
// they come from the calls of api/kol.ts.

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
