import { useEffect, useRef, useState } from "react";
import { Icon } from "../components/Icon";
import { RetryButton } from "../components/RetryButton";
import { useI18n } from "../services/i18n";
import { ANALYSIS_JOBS, job_error_text, jobs, LISTED_JOBS, poll_jobs, start_job, type Job } from "../services/jobs";
import { useStore } from "../services/store";
import { indexing, poll_indexing, type IndexingLine } from "../services/workspace_indexing";
import { navigate_to } from "../services/page_events";
import { code_label } from "../services/codes";
import { Button } from "../components/Button";
import { did_not_finish, failed_record, job_destination, progress_parts, retried_by, retry_request } from "./job_labels";
import type { Destination } from "../services/navigation";

/**
 * Where a line leads: a finished analysis with notes opens its run among the recent analyses;
 * an analysis that ended before it made a run has no place but its own failure (null).
 */
export function line_destination(job: Job): Destination | null {
  if (job.status === "completed" && job.error && ANALYSIS_JOBS.has(job.command) && typeof job.result === "number") {
    return { view: "settings", runId: job.result };
  }
  if (did_not_finish(job) && ANALYSIS_JOBS.has(job.command) && !failed_record(job)) return null;
  return job_destination(job);
}

const POLL_MS = 1800;

function clock(seconds: number): string {
  const date = new Date(seconds * 1000);
  return `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
}

export function TaskCentre() {
  const { t } = useI18n();
  const list = useStore(jobs);
  const indexes = useStore(indexing);
  const [open, set_open] = useState(false);
  const [poll_failed, set_poll_failed] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let stopped = false;
    const tick = () =>
      Promise.all([poll_jobs(), poll_indexing()]).then(
        () => !stopped && set_poll_failed(false),
        () => !stopped && set_poll_failed(true),
      );
    void tick();
    const timer = setInterval(tick, POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) set_open(false);
    };
    const escape = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      const focus = document.activeElement;
      close(!focus || focus === document.body || !!root.current?.contains(focus));
    };
    document.addEventListener("mousedown", outside);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("keydown", escape);
    };
  }, [open]);

  // Focus inside the panel would fall to the page when it goes; the toggle takes it back.
  function close(give_focus_back: boolean) {
    set_open(false);
    if (give_focus_back) toggle.current?.focus();
  }

  const running = list.filter((job) => job.status === "running").length + indexes.filter((line) => line.running).length;
  const title = t("job.backgroundTasks");

  return (
    <div className="task-centre" ref={root}>
      {open && (
        <section className="task-panel" aria-label={title} data-testid="task-panel">
          <header className="task-panel__head">
            <strong>{t("job.tasksContinueYouWork")}</strong>
            <button type="button" className="icon-btn" aria-label={t("job.close")} title={t("job.close")} onClick={() => close(true)}>
              <Icon name="close" size={16} />
            </button>
          </header>
          <p className="hint">{t("job.resultsAreSavedLocally")}</p>
          {poll_failed && <p className="task-panel__error" role="alert">{t("job.unableRefreshTaskStatus")}</p>}
          {list.length === 0 && indexes.length === 0 ? (
            <p className="task-panel__empty">{t("job.noRecentTasks")}</p>
          ) : (
            <ul className="task-list">
              {indexes.map((line) => (
                <IndexLine key={`index-${line.workspace_id}`} line={line} onLeave={() => set_open(false)} />
              ))}
              {list.slice(0, LISTED_JOBS).map((job) => (
                <TaskLine key={job.id} job={job} retry={retried_by(job, list)} onLeave={() => set_open(false)} />
              ))}
            </ul>
          )}
        </section>
      )}
      <button type="button" ref={toggle} className="task-toggle" aria-expanded={open} onClick={() => set_open(!open)} data-testid="task-toggle">
        <Icon name={running > 0 ? "activity" : "sparkles"} />
        <span className="task-toggle__text">
          <strong>{title}</strong>
          <span>{running > 0 ? `${running} · ${t("jobStatus.running")}` : t("job.viewRecentResults")}</span>
        </span>
      </button>
    </div>
  );
}

// One job: opens where its result is (a finished job also closes the panel); a job that did not
// finish offers its retry, or points to the retry made already, and one with nowhere to go shows
// its whole failure on a click.
function TaskLine({ job, retry: made, onLeave }: { job: Job; retry: Job | undefined; onLeave: () => void }) {
  const { t, lang } = useI18n();
  const [expanded, set_expanded] = useState(false);
  const failed = did_not_finish(job);
  const label = code_label("job_kind", job.command, lang);
  const status = job.status === "completed" && job.error ? t("job.savedReviewNeeded") : code_label("job_status", job.status, lang);
  const progress = progress_parts(job, lang);
  const error = job_error_text(job, lang);
  const destination = line_destination(job);
  const retry = made ? null : retry_request(job);
  const made_destination = made ? line_destination(made) ?? job_destination(made) : null;
  const choose = () => {
    if (!destination) {
      set_expanded(!expanded);
      return;
    }
    navigate_to(destination);
    if (job.status === "completed") onLeave();
  };
  return (
    <li className="task-item">
      <button type="button" className={`task-line${failed ? " is-failed" : ""}${expanded ? " is-expanded" : ""}`} onClick={choose}
        aria-expanded={destination ? undefined : expanded}>
        <span className="task-line__label" title={label}>{label}</span>
        <span className="task-line__meta">#{job.id} · {clock(job.created_at)}</span>
        <span className="task-line__status">{status}</span>
        {progress && <Progress what={progress.what} count={progress.count} />}
        {error && <span className="task-line__error" title={error}>{error}</span>}
      </button>
      {made && made_destination && (
        <div className="task-item__retry">
          <Button kind="quiet" size="s" testId="task-retried" onClick={() => {
            navigate_to(made_destination);
            onLeave();
          }}>
            {t("job.retriedAs", { id: made.id, status: code_label("job_status", made.status, lang) })}
          </Button>
        </div>
      )}
      {retry && (
        <div className="task-item__retry">
          <RetryButton attempt={() => start_job(retry.command, retry.args)} testId="task-retry" />
        </div>
      )}
    </li>
  );
}

// The count stays whole; only what is worked on gives way to a narrow panel.
function Progress({ what, count }: { what: string; count: string }) {
  return (
    <span className="task-line__progress" title={what + count} data-testid="task-line-progress">
      <span className="task-line__what">{what}</span>
      {count && <span className="task-line__count">{count}</span>}
    </span>
  );
}

// A folder's scan and index: how far it has come, then that it is done; opens the folder.
function IndexLine({ line, onLeave }: { line: IndexingLine; onLeave: () => void }) {
  const { t, lang } = useI18n();
  const label = t("job.workspaceIndex", { name: line.name });
  const progress = line.progress
    ? t("jobProgress.indexed", { done: line.progress.done, total: line.progress.total })
    : t("jobProgress.scanning");
  const choose = () => {
    navigate_to({ view: "workspace", workspaceId: line.workspace_id });
    if (!line.running) onLeave();
  };
  return (
    <li className="task-item" data-testid="task-index-line">
      <button type="button" className="task-line" onClick={choose}>
        <span className="task-line__label" title={label}>{label}</span>
        <span className="task-line__status">{code_label("job_status", line.running ? "running" : "completed", lang)}</span>
        {line.running && <Progress what={progress} count="" />}
      </button>
    </li>
  );
}
