import { useEffect, useRef, useState } from "react";
import { Icon } from "../components/Icon";
import { useI18n } from "../services/i18n";
import { jobs, LISTED_JOBS, poll_jobs, type Job } from "../services/jobs";
import { useStore } from "../services/store";
import { navigate_to } from "./events";
import { code_label } from "../i18n/codes";
import { job_destination } from "./job_labels";
import type { Destination } from "./navigation";

// Analyses whose run can end "completed" with notes to review; the notes sit with the run.
const ANALYSES = new Set(["run_analysis_now", "retry_analysis_run", "start_workspace_work_draft", "organize_inbox_item"]);

/** Where a line leads: a finished analysis with notes opens its run among the recent analyses. */
export function line_destination(job: Job): Destination {
  if (job.status === "completed" && job.error && ANALYSES.has(job.command) && typeof job.result === "number") {
    return { view: "settings", runId: job.result };
  }
  return job_destination(job);
}

const POLL_MS = 1800;

function clock(seconds: number): string {
  const date = new Date(seconds * 1000);
  return `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
}

export function TaskCentre() {
  const { lang, p } = useI18n();
  const list = useStore(jobs);
  const [open, set_open] = useState(false);
  const [poll_failed, set_poll_failed] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let stopped = false;
    const tick = () =>
      poll_jobs().then(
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

  const running = list.filter((job) => job.status === "running").length;
  const title = p("后台任务", "Background tasks");
  const choose = (job: Job) => {
    navigate_to(line_destination(job));
    if (job.status === "completed") set_open(false);
  };

  return (
    <div className="task-centre" ref={root}>
      {open && (
        <section className="task-panel" aria-label={title} data-testid="task-panel">
          <header className="task-panel__head">
            <strong>{p("切换页面，任务继续", "Tasks continue as you work")}</strong>
            <button type="button" className="icon-btn" aria-label={p("关闭", "Close")} title={p("关闭", "Close")} onClick={() => close(true)}>
              <Icon name="close" size={16} />
            </button>
          </header>
          <p className="hint">{p("结果保存在本机。退出软件会中断未完成任务，可重新发起。", "Results are saved locally. Quit interrupts unfinished tasks; they can be started again.")}</p>
          {poll_failed && <p className="task-panel__error" role="alert">{p("暂时无法刷新任务状态", "Unable to refresh task status")}</p>}
          {list.length === 0 ? (
            <p className="task-panel__empty">{p("暂无后台任务", "No recent tasks")}</p>
          ) : (
            <ul className="task-list">
              {list.slice(0, LISTED_JOBS).map((job) => {
                const failed = job.status === "failed" || job.status === "interrupted";
                const label = code_label("job_kind", job.command, lang);
                const status = job.status === "completed" && job.error ? p("已保留 · 待核对", "Saved · review needed") : code_label("job_status", job.status, lang);
                return (
                  <li key={job.id}>
                    <button type="button" className={`task-line${failed ? " is-failed" : ""}`} onClick={() => choose(job)}>
                      <span className="task-line__label" title={label}>{label}</span>
                      <span className="task-line__meta">#{job.id} · {clock(job.created_at)}</span>
                      <span className="task-line__status">{status}</span>
                      {job.error && <span className="task-line__error" title={job.error}>{job.error}</span>}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </section>
      )}
      <button type="button" ref={toggle} className="task-toggle" aria-expanded={open} onClick={() => set_open(!open)} data-testid="task-toggle">
        <Icon name={running > 0 ? "activity" : "sparkles"} />
        <span className="task-toggle__text">
          <strong>{title}</strong>
          <span>{running > 0 ? `${running} · ${p("后台进行中", "Running")}` : p("查看最近结果", "View recent results")}</span>
        </span>
      </button>
    </div>
  );
}
