import { call_command, error_text, type Args } from "./call";
import { JOB_KIND_NAMES } from "./job_kinds";
import { run_job } from "./jobs";

// Commands that the front end never calls directly: each runs as a background AI job.
export const JOB_KINDS: ReadonlySet<string> = new Set(JOB_KIND_NAMES);

// What views call: job kinds go through the job runner; every failure becomes an Error.
export async function run_command(cmd: string, args: Args = {}): Promise<unknown> {
  try {
    return JOB_KINDS.has(cmd) ? await run_job(cmd, args) : await call_command(cmd, args);
  } catch (failure) {
    throw new Error(error_text(failure));
  }
}
