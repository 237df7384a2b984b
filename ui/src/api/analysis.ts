import { call_command } from "../services/call";
import { run_command } from "../services/commands";

// The analysis records as the back end writes them, and one call per command.

export interface AnalysisRun {
  id: number;
  trigger: string;
  status: string;
  started_at: number;
  finished_at: number | null;
  summary: string | null;
  error_code: string | null;
  error_message: string | null;
  source_counts_json: string | null;
  /** The run that retried this one. */
  retried_by?: number | null;
}

export interface AnalysisSchedule {
  enabled: boolean;
  interval_minutes: number;
  daily_enabled: boolean;
  daily_hour: number;
  daily_minute: number;
  [stamp: string]: unknown;
}

export interface EfficiencyStats {
  reused_checks: number;
  input_chars_saved: number;
}

export interface AnalysisOutput {
  run_id: number;
  raw_output: string;
  warnings_json: string;
  created_at: number;
  status: string;
}

export const list_analysis_runs = (limit: number) => call_command("list_analysis_runs", { limit }) as Promise<AnalysisRun[]>;
export const get_analysis_schedule = () => call_command("get_analysis_schedule") as Promise<AnalysisSchedule>;
export const save_analysis_schedule = (schedule: AnalysisSchedule) =>
  call_command("save_analysis_schedule", { schedule }) as Promise<AnalysisSchedule>;
export const get_ai_efficiency_stats = () => call_command("get_ai_efficiency_stats") as Promise<EfficiencyStats>;
export const get_analysis_output = (runId: number) =>
  call_command("get_analysis_output", { runId }) as Promise<AnalysisOutput | null>;
// A manual analysis as a background job; the run's id when it ends.
export const run_analysis_now = () => run_command("run_analysis_now", { trigger: "manual" });
// A failed run asked again with its own scope, as a background job; the new run's id.
export const retry_analysis_run = (runId: number) => run_command("retry_analysis_run", { runId });
// The same list through the job-routing call, whose failures are always Errors.
export const read_analysis_runs = (limit: number) => run_command("list_analysis_runs", { limit }) as Promise<AnalysisRun[]>;
