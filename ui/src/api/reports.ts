import { run_command } from "../services/commands";

// The report records as the back end writes them, and one call per report command.

export interface Report {
  id: number;
  kind: string;
  period_start: number;
  period_end: number;
  status: string;
  content: string | null;
  source_report_ids_json: string;
  error_code: string | null;
  error_message: string | null;
  generated_at: number | null;
  created_at: number;
  structured_json: string | null;
  evidence_json: string | null;
}

export interface Schedule {
  id: number;
  weekly_enabled: boolean;
  weekly_weekday: number;
  weekly_hour: number;
  weekly_minute: number;
  last_weekly_period_key: string | null;
  monthly_enabled: boolean;
  monthly_day: number;
  monthly_hour: number;
  monthly_minute: number;
  last_monthly_period_key: string | null;
  updated_at: number;
}

// What a clearing would remove, and the token that confirms it.
export interface ClearPreview {
  count: number;
  token: string;
}

export const list_reports = (limit: number) => run_command("list_reports", { limit }) as Promise<Report[]>;
export const get_report_schedule = () => run_command("get_report_schedule") as Promise<Schedule>;
export const save_report_schedule = (schedule: Schedule) =>
  run_command("save_report_schedule", { schedule }) as Promise<Schedule>;
// A report as a background job, of the latest period unless one is given; the report's id when it ends.
export const generate_report = (kind: string, periodStart: number | null, periodEnd: number | null) =>
  run_command("generate_report", { kind, periodStart, periodEnd }) as Promise<number>;
export const retry_report = (reportId: number) => run_command("retry_report", { reportId }) as Promise<number>;
export const preview_clear_report_history = (kind: string) =>
  run_command("preview_clear_report_history", { kind }) as Promise<ClearPreview>;
// The number of reports removed.
export const clear_report_history = (kind: string, confirmToken: string) =>
  run_command("clear_report_history", { kind, confirmToken }) as Promise<number>;
