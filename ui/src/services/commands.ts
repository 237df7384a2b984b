import { current_backend } from "./backend";
import { run_job } from "./jobs";

// Commands that the front end never calls directly: each runs as a background AI job.
export const JOB_KINDS: ReadonlySet<string> = new Set([
  "import_kol_materials", "read_kol_materials", "ask_workbench", "analyze_kol",
  "run_analysis_now", "start_workspace_work_draft", "retry_analysis_run", "translate_text",
  "generate_report", "retry_report", "generate_brief", "refresh_project_cognition",
  "organize_inbox_item",
]);

export type Args = Record<string, unknown>;

// The plain call: resolves with the result, rejects with the back end's text as sent.
export function call_command(cmd: string, args: Args = {}): Promise<unknown> {
  return current_backend().invoke(cmd, args);
}

// What views call: job kinds go through the job runner; every failure becomes an Error.
export async function run_command(cmd: string, args: Args = {}): Promise<unknown> {
  try {
    return JOB_KINDS.has(cmd) ? await run_job(cmd, args) : await call_command(cmd, args);
  } catch (failure) {
    throw new Error(error_text(failure));
  }
}

const UNKNOWN = "Unknown error";

export function error_text(failure: unknown): string {
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === "string") return failure.trim() ? failure : UNKNOWN;
  if (failure !== null && typeof failure === "object") {
    const record = failure as Record<string, unknown>;
    for (const field of ["message", "error", "reason"]) {
      const value = record[field];
      if (typeof value === "string" && value !== "") return value;
    }
    try {
      return JSON.stringify(failure) ?? UNKNOWN;
    } catch {
      return UNKNOWN;
    }
  }
  const text = String(failure ?? "");
  return text === "" || failure === null || failure === undefined ? UNKNOWN : text;
}
