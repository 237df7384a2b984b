// Which analysis the review's status panel speaks of, and what it says of it.
import type { AnalysisRun } from "../../api/analysis";
import type { AiProposal } from "../../api/confirmation";
import type { I18n } from "../../services/i18n";
import { full_time_text } from "../../services/local_time";
import { display_status } from "../../services/proposal_review";

const has_proposals = (run: AnalysisRun, considered: AiProposal[]) => considered.some((p) => p.analysis_run_id === run.id);

/** With every run: the newest that did work (with a work, the newest with proposals in view); else the chosen one. */
export function shown_run(runs: AnalysisRun[], run_filter: string, considered: AiProposal[], work_id?: number): AnalysisRun | null {
  if (run_filter !== "all") return runs.find((run) => String(run.id) === run_filter) ?? null;
  return runs.find((run) => run.status !== "reused" && (!work_id || has_proposals(run, considered))) ?? null;
}

export interface RunState {
  heading: string;
  detail: string;
  failed: boolean;
  /** The panel opens by itself while the run needs the user's eye. */
  open: boolean;
}

/** `retrying`: a retry of the run is under way, wherever it was started; its old failure no longer stands. */
export function run_state(run: AnalysisRun | null, considered: AiProposal[], t: I18n["t"], retrying = false): RunState {
  if (!run) return { heading: t("aiReview.workflowIdle"), detail: "", failed: false, open: false };
  if (run.status === "failed" && retrying) {
    return { heading: t("aiReview.workflowRetrying"), detail: `#${run.id}`, failed: false, open: true };
  }
  if (run.status === "failed") {
    // The panel shows the message through backend_text, which names the task; a code is no text for the user.
    const detail = run.error_message || t("aiReview.workflowFailedNoReason");
    return { heading: t("aiReview.workflowFailed"), detail, failed: true, open: true };
  }
  if (run.status === "running") {
    return { heading: t("aiReview.workflowRunning"), detail: `#${run.id} · ${full_time_text(run.started_at)}`, failed: false, open: true };
  }
  const pending = considered.filter((p) => p.analysis_run_id === run.id && display_status(p) === "pending").length;
  const outcome = run.error_code === "output_needs_review" && run.error_message ? run.error_message
    : pending > 0 ? t("aiReview.workflowPendingCount", { count: pending }) : t("aiReview.workflowNoSuggestion");
  const finished = run.finished_at ? ` · ${full_time_text(run.finished_at)}` : "";
  return { heading: t("aiReview.workflowCompleted"), detail: `${outcome}${finished}`, failed: false, open: false };
}

export interface MemoryStats {
  patterns: number;
  feedback: number;
}

export const NO_MEMORY: MemoryStats = { patterns: 0, feedback: 0 };

export function memory_stats(value: unknown): MemoryStats {
  const record = (value ?? {}) as { pattern_count?: unknown; feedback_count?: unknown };
  const count = (n: unknown) => (typeof n === "number" && Number.isFinite(n) ? n : 0);
  return { patterns: count(record.pattern_count), feedback: count(record.feedback_count) };
}

/** A failed start is told beside the button unless the run's own line already tells it (the job's
 * failure then carries the run's message, which the line shows with its retry). */
export function start_failure_shown(failure: string, run: AnalysisRun | null): boolean {
  if (!failure) return false;
  const told = run?.status === "failed" && !!run.error_message && failure.includes(run.error_message);
  return !told;
}
