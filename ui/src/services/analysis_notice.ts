import { list_analysis_runs } from "../api/analysis";
import { language, translate } from "./i18n";
import { ANALYSIS_JOBS, type Job } from "./jobs";

// An analysis job whose run reused the last answer says so instead of "finished"; null otherwise.
export function reused_run_notice(job: Job): Promise<string | null> | null {
  return ANALYSIS_JOBS.has(job.command) ? reused_summary(job) : null;
}

async function reused_summary(job: Job): Promise<string | null> {
  const runs = await list_analysis_runs(30);
  const run = Array.isArray(runs) ? runs.find((r) => r && r.id === job.result) : undefined;
  if (!run || run.status !== "reused") return null;
  // The run's own summary is Chinese; English readers get the fixed text.
  const own = language.get() !== "en-US" && typeof run.summary === "string" && run.summary ? run.summary : null;
  return own ?? translate("job.noNewOpinions");
}
