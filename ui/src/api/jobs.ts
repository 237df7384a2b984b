import { call_command, type Args } from "../services/call";

// The job records as they come; services/jobs reads each through as_job.
export const list_ai_jobs = (args: { command?: string; limit: number }) => call_command("list_ai_jobs", args) as Promise<unknown>;
export const get_ai_job = (id: number) => call_command("get_ai_job", { id }) as Promise<unknown>;
export const start_ai_job = (command: string, args: Args) =>
  call_command("start_ai_job", { request: { command, args } }) as Promise<unknown>;
