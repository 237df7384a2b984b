import { useEffect, useState } from "react";
import { run_analysis_now, type AnalysisRun } from "../../api/analysis";
import type { AiProposal } from "../../api/confirmation";
import { Button } from "../../components/Button";
import { useI18n } from "../../services/i18n";
import { jobs, type Job } from "../../services/jobs";
import { useStoreSelect } from "../../services/store";
import { MemoryDialog } from "./MemoryDialog";
import { CoveragePanel, RunRetry, SavedAnswerPanel, useRetryRunning } from "../../components/RunPanels";
import { useSection } from "../../components/use_section";
import { run_state, shown_run, start_failure_shown, type MemoryStats } from "./analysis_status";

// While one of these runs, another organizing round would only wait behind it.
const ORGANIZING = new Set(["run_analysis_now", "retry_analysis_run", "start_workspace_work_draft"]);
const organizing = (list: readonly Job[]) => list.some((job) => job.status === "running" && ORGANIZING.has(job.command));

interface Props {
  runs: AnalysisRun[];
  runFilter: string;
  considered: AiProposal[];
  workId?: number;
  memory: MemoryStats;
  onChanged: () => void;
  /** A retry made a new run for the failed one in view. */
  onRetried: (run: unknown) => void;
}

/** The review's status panel: the analysis in view, its materials and saved answer, a new round and the memory. */
export function AnalysisStatus({ runs, runFilter, considered, workId, memory, onChanged, onRetried }: Props) {
  const { t, backend } = useI18n();
  const { busy: starting, failure, set_failure, act } = useSection();
  const job_running = useStoreSelect(jobs, organizing);
  const run = shown_run(runs, runFilter, considered, workId);
  const retrying = useRetryRunning(run?.id);
  const state = run_state(run, considered, t, retrying);
  const busy = starting || job_running || retrying || run?.status === "running";
  // It opens when the run needs the user's eye, and closes only when the user closes it.
  const [open, set_open] = useState(state.open);
  useEffect(() => {
    if (state.open) set_open(true);
  }, [state.open, run?.id]);
  // A failed start that made a run is told by the run's own line, with its retry.
  useEffect(() => set_failure(""), [run?.id, set_failure]);

  const organize = () => act(async () => {
    try {
      await run_analysis_now();
    } finally {
      onChanged();
    }
  });

  return (
    <details className="analysis-status" data-testid="analysis-status" open={open}
      onToggle={(event) => set_open(event.currentTarget.open)}>
      <summary>{t("matters.secretaryActivityLearning")}</summary>
      <div className="analysis-status__body">
        <p className="analysis-status__state" data-testid="analysis-status-state">
          <strong>{state.heading}</strong>
          {state.detail && <span className={state.failed ? "form-error" : undefined}>{backend(state.detail)}</span>}
          {state.failed && run && <RunRetry run={run} onOpen={onRetried} onDone={onRetried} />}
        </p>
        <div className="analysis-status__actions">
          <Button loading={busy} onClick={() => void organize()} testId="review-run-analysis">
            {run ? t("aiReview.runAnalysis") : t("aiReview.startAnalysis")}
          </Button>
        </div>
        <div className="analysis-status__memory">
          <p className="hint" data-testid="analysis-memory">
            {memory.patterns > 0 ? t("aiReview.memoryCount", { count: memory.patterns }) : t("aiReview.memoryEmpty")} · {t("aiReview.memoryHint")}
          </p>
          <MemoryDialog feedbackCount={memory.feedback} onChanged={onChanged} />
        </div>
        {start_failure_shown(failure, run) && <p className="form-error" role="alert">{backend(failure)}</p>}
        {run && <CoveragePanel sourceCounts={run.source_counts_json} />}
        {run && <SavedAnswerPanel runId={run.id} refreshKey={run.finished_at} />}
      </div>
    </details>
  );
}
