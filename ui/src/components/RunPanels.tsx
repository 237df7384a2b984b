import { useEffect, useState } from "react";
import { get_analysis_output, retry_analysis_run, type AnalysisOutput, type AnalysisRun } from "../api/analysis";
import { Button } from "./Button";
import { RetryButton } from "./RetryButton";
import { shown_text } from "../i18n/backend";
import { useI18n } from "../services/i18n";
import { jobs, type Job } from "../services/jobs";
import { useStoreSelect } from "../services/store";
import { markdown_to_text } from "../services/markdown_text";
import { list_kol_experts } from "../api/kol";
import { list_works } from "../api/works";
import { coverage_of, warnings_of, type FileStatus } from "../services/analysis_views";
import { answer_sections, NO_NAMES, type AnswerNames } from "../services/answer_reading";
import type { MessageKey } from "../i18n/zh-CN";

const FILE_LABELS: Record<FileStatus, MessageKey> = {
  read: "schedule.fileRead",
  excerpt: "schedule.fileExcerpt",
  unread: "schedule.fileUnread",
  indexed: "schedule.fileIndexed",
  unavailable: "schedule.fileUnavailable",
};

/** The documents a run read, from its stored source counts. */
export function CoveragePanel({ sourceCounts }: { sourceCounts: string | null }) {
  const { t } = useI18n();
  const c = coverage_of(sourceCounts);
  if (!c) return null;
  return (
    <details className="analysis-coverage" data-testid="analysis-coverage">
      <summary>
        {t("schedule.materialsUsed")} · {t("schedule.readExcerpted", { read: c.read, excerpted: c.excerpted })}
        {c.partial && ` · ${t("schedule.partialCoverage")}`}
      </summary>
      <p>
        {t("schedule.notReadTime", { unread: c.unread, unavailable: c.unavailable, omitted: c.omitted })}
      </p>
      <p className="muted">
        {t("schedule.unchangedMaterialMay")}
      </p>
      <ul>
        {c.files.map((file, index) => (
          <li key={`${file.path}-${index}`}>{file.path} · {t(FILE_LABELS[file.status])}</li>
        ))}
      </ul>
    </details>
  );
}

type Named = { id?: unknown; title?: unknown; name?: unknown };
const titles = (rows: unknown, field: "title" | "name") =>
  new Map((Array.isArray(rows) ? (rows as Named[]) : []).flatMap((row) => (typeof row.id === "number" && typeof row[field] === "string" ? [[row.id, row[field] as string]] : [])));

// The titles of projects and experts, read once an answer is shown; an answer reads without them.
function useAnswerNames(wanted: boolean): AnswerNames {
  const [names, set_names] = useState<AnswerNames>(NO_NAMES);
  useEffect(() => {
    if (!wanted) return;
    let current = true;
    void Promise.allSettled([list_works(), list_kol_experts<Named>()]).then(([works, experts]) => {
      if (!current) return;
      set_names({
        works: works.status === "fulfilled" ? titles(works.value, "title") : new Map(),
        experts: experts.status === "fulfilled" ? titles(experts.value, "name") : new Map(),
      });
    });
    return () => { current = false; };
  }, [wanted]);
  return names;
}

/** The answer a run saved, in sections, with what still needs checking. */
export function SavedAnswerPanel({ runId, refreshKey }: { runId: number | null; refreshKey: unknown }) {
  const { t, lang } = useI18n();
  const [output, set_output] = useState<AnalysisOutput | null>(null);
  const [failed, set_failed] = useState(false);
  const names = useAnswerNames(output !== null);

  useEffect(() => {
    let current = true;
    set_output(null);
    set_failed(false);
    if (runId === null) return;
    get_analysis_output(runId).then(
      (value) => { if (current) set_output(value); },
      () => { if (current) set_failed(true); },
    );
    return () => { current = false; };
  }, [runId, refreshKey]);

  if (failed) {
    return <p className="form-error" role="alert">{t("schedule.unableLoadSaved")}</p>;
  }
  if (!output) return null;
  const warnings = warnings_of(output.warnings_json);
  const sections = answer_sections(output.raw_output, names, lang);
  const reviewing = warnings.length > 0;
  return (
    <details className="retained-analysis-output" data-testid="retained-analysis-output" open={reviewing}>
      <summary>
        {reviewing ? t("schedule.answerSavedReview") : t("schedule.viewFullAnalysis")} #{output.run_id}
      </summary>
      {reviewing && (
        <>
          <p>{t("schedule.fullAnswerAvailable")}</p>
          <ul data-testid="analysis-warnings">
            {warnings.map((warning, index) => <li key={index}>{markdown_to_text(shown_text(warning, lang))}</li>)}
          </ul>
        </>
      )}
      {sections.map((section, index) => (
        <section key={index} className="retained-analysis-output__section">
          {section.title && <h5>{markdown_to_text(section.title)}</h5>}
          <p className="pre-wrap">{markdown_to_text(section.text)}</p>
        </section>
      ))}
      <details>
        <summary>{t("schedule.originalResponse")}</summary>
        <pre>{output.raw_output}</pre>
      </details>
    </details>
  );
}

/** Whether a retry of the run is under way, wherever it was started. */
export const retry_running = (list: readonly Job[], run_id: number) =>
  list.some((job) => job.status === "running" && job.command === "retry_analysis_run" && Number(job.args.runId) === run_id);

export function useRetryRunning(run_id: number | undefined): boolean {
  return useStoreSelect(jobs, (list) => run_id !== undefined && retry_running(list, run_id));
}

/**
 * What a failed run offers beside its message: that its retry runs, else the retry that answered
 * for it (opened through `onOpen`), else its own retry, whose new run's id goes to `onDone`.
 */
export function RunRetry({ run, onOpen, onDone }: { run: AnalysisRun; onOpen: (id: number) => void; onDone: (run: unknown) => void }) {
  const { t } = useI18n();
  const running = useRetryRunning(run.id);
  if (run.status !== "failed") return null;
  if (running) return <span className="tag" data-testid={`retry-running-${run.id}`}>{t("schedule.retryRunning")}</span>;
  const retry = run.retried_by;
  if (typeof retry === "number") {
    return (
      <Button kind="quiet" size="s" testId={`retried-run-${run.id}`} onClick={() => onOpen(retry)}>
        {t("schedule.retriedAs", { id: retry })}
      </Button>
    );
  }
  return <RetryButton attempt={() => retry_analysis_run(run.id)} onDone={onDone} testId={`retry-run-${run.id}`} />;
}
