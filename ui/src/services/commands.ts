import { call_command, error_text, type Args } from "./call";
import { run_job } from "./jobs";

// Commands that the front end never calls directly: each runs as a background AI job.
export const JOB_KINDS: ReadonlySet<string> = new Set([
  "import_kol_materials", "read_kol_materials", "ask_workbench", "analyze_kol",
  "run_analysis_now", "start_workspace_work_draft", "retry_analysis_run", "translate_text",
  "generate_report", "retry_report", "generate_brief", "refresh_project_cognition",
  "organize_inbox_item",
]);

// What views call: job kinds go through the job runner; every failure becomes an Error.
export async function run_command(cmd: string, args: Args = {}): Promise<unknown> {
  try {
    return JOB_KINDS.has(cmd) ? await run_job(cmd, args) : await call_command(cmd, args);
  } catch (failure) {
    throw new Error(error_text(failure));
  }
}
