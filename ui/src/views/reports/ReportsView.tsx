import { useEffect, useRef, useState, type ReactNode } from "react";
import { capture_work_note } from "../../api/capture";
import { list_inbox } from "../../api/matters";
import { list_works } from "../../api/works";
import * as reports_api from "../../api/reports";
import { Card } from "../../components/Card";
import { Checkbox } from "../../components/Checkbox";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { Select } from "../../components/Select";
import { StatusLine } from "../../components/StatusLine";
import { TextArea } from "../../components/TextArea";
import { TextInput } from "../../components/TextInput";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { render_failure } from "../../i18n/backend";
import { EmptyState } from "../../components/EmptyState";
import type { MessageKey } from "../../i18n/zh-CN";
import { type I18n, useI18n } from "../../services/i18n";
import { date_text, full_time_text, local_midnight, seconds_of } from "../../services/local_time";
import { markdown_to_text } from "../../services/markdown_text";
import { useRefresh } from "../../services/refresh";
import { navigate_to } from "../../services/page_events";
import { location_destination, type EntityLocation } from "../../services/navigation";
import type { ViewProps } from "../types";
import {
  cited_weekly_count, content_entries, coverage_incomplete, custom_period, kept_unchecked, next_step_key, next_step_origin, next_step_text,
  openable, report_body, report_findings, report_notice, report_warnings, saved_step, type Finding, type Report, type Schedule, type Source,
} from "./report_rules";

interface Work { id: number; title: string }

type Action = "" | "weekly" | "monthly" | "custom-weekly" | "custom-monthly" | "schedule" | "clear" | `retry-${number}`;
// Where an action's message shows: in the card of its buttons, else under the page head.
type Place = "top" | "custom" | "schedule";
const place_of = (action: Action): Place => (action.startsWith("custom") ? "custom" : action === "schedule" ? "schedule" : "top");

const two = (value: number) => String(value).padStart(2, "0");

function date_input(date: Date): string {
  return date_text(seconds_of(date));
}

function time_value(hour: number, minute: number): string {
  return `${two(hour)}:${two(minute)}`;
}

export function ReportsView({ destination }: ViewProps) {
  const { t } = useI18n();
  const analysis = useRefresh("analysis");
  const works_revision = useRefresh("works");
  const opened = destination.id;
  const [reports, set_reports] = useState<Report[]>([]);
  const [schedule, set_schedule] = useState<Schedule | null>(null);
  const [works, set_works] = useState<Work[]>([]);
  const [loaded, set_loaded] = useState(false);
  const [selected, set_selected] = useState<number | undefined>(opened);
  const [start, set_start] = useState(() => date_input(local_midnight(new Date(), -7)));
  const [end, set_end] = useState(() => date_input(local_midnight(new Date())));
  const [action, set_action] = useState<Action>("");
  const [message, set_message] = useState<{ text: string; error: boolean; at?: Place } | null>(null);
  const [clearing, set_clearing] = useState<{ count: number; token: string } | null>(null);
  const load_seq = useRef(0);

  const load = async (select?: number) => {
    const seq = ++load_seq.current;
    try {
      const [list, plan, all_works] = await Promise.all([
        reports_api.list_reports(100),
        reports_api.get_report_schedule(),
        list_works(),
      ]);
      if (seq !== load_seq.current) return;
      set_reports(list);
      set_schedule(plan);
      set_works(all_works);
      set_loaded(true);
      set_selected((current) => {
        const wanted = select ?? current;
        if (wanted !== undefined && (list.some((r) => r.id === wanted) || wanted === opened)) return wanted;
        return list[0]?.id;
      });
    } catch (failure) {
      if (seq === load_seq.current) set_message({ text: (failure as Error).message, error: true });
    }
  };

  useEffect(() => {
    void load();
  }, [analysis, works_revision]);

  const busy = action !== "";
  const run = async (which: Action, work: () => Promise<number | void>) => {
    if (busy) return;
    set_action(which);
    set_message(null);
    let chosen: number | undefined;
    try {
      const id = await work();
      if (typeof id === "number") {
        chosen = id;
        // Set at once: a reload that the job's end started may answer before ours.
        set_selected(id);
      }
    } catch (failure) {
      set_message({ text: (failure as Error).message, error: true, at: place_of(which) });
    } finally {
      set_action("");
    }
    await load(chosen);
  };

  const generate = (kind: "weekly" | "monthly", custom: boolean) => {
    let period = { start: null as number | null, end: null as number | null };
    if (custom) {
      const chosen = custom_period(start, end);
      if (!chosen) {
        set_message({ text: t("reports.endDateCannot"), error: true, at: "custom" });
        return;
      }
      period = chosen;
    }
    void run(custom ? `custom-${kind}` : kind, () => reports_api.generate_report(kind, period.start, period.end));
  };

  const retry = (id: number) =>
    void run(`retry-${id}`, () => reports_api.retry_report(id));

  const save_schedule = () => {
    if (!schedule) return;
    void run("schedule", async () => {
      set_schedule(await reports_api.save_report_schedule(schedule));
      set_message({ text: t("reports.scheduleSaved"), error: false, at: "schedule" });
    });
  };

  const ask_clear = async () => {
    const finished = reports.some((r) => r.kind === "weekly" && r.status !== "running");
    if (!finished) {
      set_message({ text: t("reports.noWeeklyHistoryClear"), error: false });
      return;
    }
    try {
      set_clearing(await reports_api.preview_clear_report_history("weekly"));
    } catch (failure) {
      set_message({ text: (failure as Error).message, error: true });
    }
  };

  const confirm_clear = () => {
    const token = clearing?.token ?? "";
    set_clearing(null);
    void run("clear", async () => {
      const count = await reports_api.clear_report_history("weekly", token);
      set_message({ text: t("reports.clearedWeeklyReports", { count }), error: false });
    });
  };

  const notice = (at: Place) => (message && (message.at ?? "top") === at
    ? <StatusLine message={message.text} kind={message.error ? "error" : "info"} onDismiss={() => set_message(null)} />
    : null);
  const report = reports.find((r) => r.id === selected);
  const kind_label = (kind: string) => (kind === "monthly" ? t("reports.monthlyReport") : t("reports.weeklyReport"));
  const period_label = (r: Report) =>
    t("reports.periodRange", { start: date_text(r.period_start), end: date_text(r.period_end - 1) });
  const status_label = (r: Report) =>
    r.status === "running" ? t("reports.running") : r.status === "failed" ? t("reports.failed")
      : kept_unchecked(r) ? t("reports.statusUnchecked") : t("reports.statusCompleted");

  return (
    <div className="view view--reports" data-testid="view-reports">
      <header className="page-head">
        <div className="page-head__titles">
          <h2 className="view__heading">{t("reports.reports")}</h2>
          <p className="hint">{t("reports.subtitle")}</p>
        </div>
        <div className="page-head__actions">
          <Button loading={action === "weekly"} disabled={busy} onClick={() => generate("weekly", false)} testId="reports-generate-weekly">
            {t("reports.generateReportLast")}
          </Button>
          <Button variant="secondary" loading={action === "monthly"} disabled={busy} onClick={() => generate("monthly", false)} testId="reports-generate-monthly">
            {t("reports.generateReportLastMonth")}
          </Button>
        </div>
      </header>
      {notice("top")}
      <div className="reports__body">
        <Card className="reports__list" title={t("reports.history")} testId="reports-history"
          actions={<Button variant="ghost" size="s" loading={action === "clear"} disabled={busy} onClick={() => void ask_clear()} testId="reports-clear">
            {t("reports.clearWeeklyHistoryTitle")}
          </Button>}>
          {loaded && reports.length === 0 ? (
            <EmptyState
              compact
              title={t("reports.noReportsYet")}
              description={t("reports.setUpReport")}
            />
          ) : (
            <ul className="list-rows">
              {reports.map((r) => (
                <li key={r.id}>
                  <ListRow
                    testId="reports-entry"
                    selected={r.id === selected}
                    onClick={() => set_selected(r.id)}
                    title={`${kind_label(r.kind)} ${period_label(r)}`}
                    meta={`${full_time_text(r.generated_at ?? r.created_at)} · ${status_label(r)}`}
                  />
                </li>
              ))}
            </ul>
          )}
        </Card>
        <div className="reports__detail" data-testid="reports-detail">
          {report ? (
            <ReportDetail report={report} works={works} retrying={action === `retry-${report.id}`} busy={busy}
              onRetry={() => retry(report.id)} onMessage={(text, error) => set_message({ text, error })}
              header={`${kind_label(report.kind)} · ${period_label(report)}`} />
          ) : (
            loaded && opened !== undefined && selected === opened && (
              <Card><p className="hint">{t("reports.reportNoLonger")}</p></Card>
            )
          )}
        </div>
      </div>
      <div className="reports__more">
        <Card title={t("reports.customPeriod")} subtitle={t("reports.customHint")} testId="reports-custom">
          <div className="reports__custom">
            <Field label={t("reports.startDate")}>
              <TextInput type="date" value={start} onChange={set_start} testId="reports-custom-start" />
            </Field>
            <Field label={t("reports.endDate")}>
              <TextInput type="date" value={end} onChange={set_end} testId="reports-custom-end" />
            </Field>
          </div>
          {notice("custom")}
          <div className="actions actions--start">
            <Button variant="secondary" loading={action === "custom-weekly"} disabled={busy || !start || !end} onClick={() => generate("weekly", true)} testId="reports-custom-weekly">
              {t("reports.generateExtraWeekly")}
            </Button>
            <Button variant="secondary" loading={action === "custom-monthly"} disabled={busy || !start || !end} onClick={() => generate("monthly", true)} testId="reports-custom-monthly">
              {t("reports.generateExtraMonthly")}
            </Button>
          </div>
        </Card>
        {schedule && <ScheduleForm schedule={schedule} onChange={set_schedule} onSave={save_schedule} saving={action === "schedule"} busy={busy}
          notice={notice("schedule")} />}
      </div>
      <Dialog open={clearing !== null} title={t("reports.clearWeeklyHistoryTitle")} onClose={() => set_clearing(null)}
        footer={<>
          <Button variant="secondary" onClick={() => set_clearing(null)}>{t("common.cancel")}</Button>
          <Button onClick={confirm_clear} testId="reports-clear-confirm">{t("reports.clear")}</Button>
        </>}>
        <p>{t("reports.clearAllCompleted")}</p>
        <p className="hint">{t("reports.clearCount", { count: clearing?.count ?? 0 })}</p>
      </Dialog>
    </div>
  );
}

interface DetailProps {
  report: Report;
  works: Work[];
  header: string;
  retrying: boolean;
  busy: boolean;
  onRetry: () => void;
  onMessage: (text: string, error: boolean) => void;
}

// An interrupted run is the program's own case and is said in the current language; other
// failures carry the model's or the store's message as it was recorded.
function failure_text(report: Report, t: I18n["t"], backend: (text: string) => string): string {
  if (report.error_code === "interrupted") return t("reports.appQuitWhile");
  const head = t("reports.reportCouldNot");
  return report.error_message ? `${head}${t("reports.colon")}${backend(report.error_message)}` : head;
}

function ReportDetail({ report, works, header, retrying, busy, onRetry, onMessage }: DetailProps) {
  const { t, lang, backend } = useI18n();
  if (report.status === "running") {
    return <Card title={header}><p className="hint"><span className="spinner" aria-hidden="true" /> {t("reports.running")}</p></Card>;
  }
  if (report.status === "failed") {
    return (
      <Card title={header} testId="reports-failed">
        <StatusLine message={failure_text(report, t, backend)} />
        <div className="actions actions--start">
          <Button loading={retrying} disabled={busy} onClick={onRetry} testId="reports-retry">{t("reports.retryGeneration")}</Button>
        </div>
      </Card>
    );
  }
  const findings = report_findings(report);
  const notice = report_notice(report);
  const content = report.content ?? "";
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(content);
      onMessage(t("reports.reportCopied"), false);
    } catch {
      onMessage(t("reports.couldNotCopy"), true);
    }
  };
  return (
    <Card title={header} testId="reports-completed"
      subtitle={report.kind === "monthly" ? t("reports.builtWeeklyReports", { count: cited_weekly_count(report) }) : undefined}
      actions={content !== "" && <Button variant="ghost" size="s" onClick={() => void copy()} testId="reports-copy">{t("reports.copyReport")}</Button>}>
      {notice
        ? <StatusLine kind="info" message={render_failure(notice, lang)} />
        : report_warnings(report).map((warning) => <StatusLine key={warning} kind="info" message={markdown_to_text(warning)} />)}
      {findings.length > 0 ? (
        <ol className="reports__findings">
          {findings.map((finding, index) => <FindingItem key={index} report={report} index={index} finding={finding} works={works} />)}
        </ol>
      ) : (
        <ol className="reports__findings reports__findings--text">
          {content_entries(report_body(report)).map((entry, index) => <li key={index} className="reports__entry-text">{markdown_to_text(entry)}</li>)}
        </ol>
      )}
      {coverage_incomplete(report) && (
        <p className="hint">{t("reports.someRecordsExceeded")}</p>
      )}
    </Card>
  );
}

const KIND_NAMES: Record<string, MessageKey> = {
  activity: "reports.sourceActivity", resume_point: "reports.sourceResumePoint", task: "reports.sourceTask",
  task_open: "reports.sourceTask", task_completed: "reports.sourceTaskCompleted", waiting: "reports.sourceWaiting",
  calendar: "reports.sourceCalendar", inbox: "reports.sourceInbox", work: "reports.sourceWork", file_change: "reports.sourceFileChange",
  document: "reports.sourceDocument", kol_note: "reports.sourceKolNote", weekly_report: "reports.sourceWeeklyReport",
};

function FindingItem({ report, index, finding, works }: { report: Report; index: number; finding: Finding; works: Work[] }) {
  const { t } = useI18n();
  const [keeping, set_keeping] = useState(false);
  const work = finding.project_id === null ? undefined : works.find((w) => w.id === finding.project_id);
  const can_keep = finding.next_action.trim() !== "" && (finding.project_id === null || work !== undefined);
  const horizon = finding.horizon === "current" ? t("reports.currentStateMay")
    : finding.horizon === "next" ? t("reports.nextPeriod") : t("reports.periodProgress");
  const certainty = finding.certainty === "observed" ? null
    : finding.certainty === "inferred" ? t("reports.inferredVerify") : t("reports.insufficientEvidence");
  const source_label = (source: Source) => {
    const title = typeof source.title === "string" ? source.title.trim() : "";
    if (title !== "") return markdown_to_text(title);
    const names = KIND_NAMES[String(source.source_type ?? "")];
    return names ? t(names) : String(source.source_type ?? "");
  };
  return (
    <li className="reports__finding" data-testid="reports-finding">
      <p className="reports__project">
        {finding.project_id === null ? t("reports.independentWork")
          : work ? <Button kind="quiet" size="s" onClick={() => navigate_to({ view: "works", id: work.id })}>{work.title}</Button>
            : t("reports.projectUnavailableHistory")}
        {" · "}<span className="hint">{horizon}</span>
      </p>
      <div className="reports__headline">
        <h4>{markdown_to_text(finding.headline)}</h4>
        {certainty && <span className="tag tag--attention">{certainty}</span>}
      </div>
      <p className="reports__text">{markdown_to_text(finding.change)}</p>
      {finding.impact.trim() !== "" && <p className="reports__text"><strong>{t("reports.impact")}</strong>{t("reports.colon")}{markdown_to_text(finding.impact)}</p>}
      {finding.next_action.trim() !== "" && <p className="reports__text"><strong>{t("reports.nextStep")}</strong>{t("reports.colon")}{markdown_to_text(finding.next_action)}</p>}
      {can_keep && (
        <div className="actions actions--start">
          <Button variant="ghost" size="s" onClick={() => set_keeping(true)} testId="reports-keep-step">{t("reports.keepStep")}</Button>
        </div>
      )}
      {keeping && <NextStepDialog report={report} index={index} finding={finding} work={work ?? null} onClose={() => set_keeping(false)} />}
      <details className="qa-evidence" data-testid="reports-evidence">
        <summary>{t("reports.evidence")} · {finding.sources.length}</summary>
        <ul>
          {finding.sources.map((source, index) => {
            const destination = openable(source) ? location_destination(source.location as EntityLocation) : null;
            return (
              <li key={index} className="qa-evidence__item" data-testid="reports-source">
                {source.trust === "deleted" ? <span>{source_label(source)} · {t("reports.sourceDeletedHistorical")}</span>
                  : destination ? <Button kind="quiet" size="s" onClick={() => navigate_to(destination)} testId="reports-source-open">{source_label(source)}</Button>
                    : <span>{source_label(source)} · {source.location?.remote_only === true ? t("reports.sourceAnotherDevice") : t("reports.sourceCannotLocated")}</span>}
              </li>
            );
          })}
        </ul>
      </details>
    </li>
  );
}

// Per finding: the inbox item saved for it and an unsaved draft; kept while the app runs.
const saved_steps = new Map<string, { id: number; text: string }>();
const step_drafts = new Map<string, string>();

interface StepProps { report: Report; index: number; finding: Finding; work: Work | null; onClose: () => void }

function NextStepDialog({ report, index, finding, work, onClose }: StepProps) {
  const { t } = useI18n();
  const key = next_step_key(report, finding, index);
  const origin = next_step_origin(report, finding, index, work?.title ?? null);
  const [draft, set_draft] = useState(() => saved_steps.get(key)?.text ?? step_drafts.get(key) ?? finding.next_action);
  const [saved, set_saved] = useState<number | undefined>(saved_steps.get(key)?.id);
  const [error, set_error] = useState("");
  const [saving, set_saving] = useState(false);
  const confirm = async () => {
    if (saving || saved !== undefined || draft.trim() === "") return;
    set_saving(true);
    set_error("");
    try {
      const text = next_step_text(draft, origin);
      const items = await list_inbox();
      let id = saved_step(items, text, origin);
      if (id === undefined) {
        const item = await capture_work_note({
          content: text, workId: work?.id ?? null, entityKind: work ? "work" : null, entityId: work?.id ?? null,
        });
        id = item.id;
      }
      saved_steps.set(key, { id, text: draft.trim() });
      set_saved(id);
    } catch (failure) {
      set_error((failure as Error).message);
    } finally {
      set_saving(false);
    }
  };
  return (
    <Dialog open title={t("reports.keepNextStep")} onClose={onClose}
      footer={saved !== undefined
        ? <Button onClick={() => navigate_to({ view: "matters", section: "inbox", id: saved })} testId="reports-step-open">{t("reports.viewSavedItem")}</Button>
        : <Button loading={saving} disabled={draft.trim() === ""} onClick={() => void confirm()} testId="reports-step-confirm">{t("reports.saveInbox")}</Button>}>
      <p className="hint">{origin}</p>
      <Field label={t("reports.nextStep")}>
        <TextArea value={draft} disabled={saved !== undefined} testId="reports-step-draft"
          onChange={(text) => { set_draft(text); step_drafts.set(key, text); }} />
      </Field>
      {saved !== undefined && <StatusLine kind="info" message={t("reports.stepSavedNot")} />}
      <StatusLine message={error} />
    </Dialog>
  );
}

// Monday first; the catalogue numbers the days from Sunday.
const WEEKDAYS = ["reports.weekday1", "reports.weekday2", "reports.weekday3", "reports.weekday4",
  "reports.weekday5", "reports.weekday6", "reports.weekday0"] as const;

interface ScheduleProps {
  schedule: Schedule;
  notice: ReactNode;
  onChange: (schedule: Schedule) => void;
  onSave: () => void;
  saving: boolean;
  busy: boolean;
}

function ScheduleForm({ schedule, onChange, onSave, saving, busy, notice }: ScheduleProps) {
  const { t } = useI18n();
  const set = (fields: Partial<Schedule>) => onChange({ ...schedule, ...fields });
  const parse_time = (text: string) => {
    const [hour, minute] = text.split(":").map(Number);
    return Number.isInteger(hour) && Number.isInteger(minute) ? { hour, minute } : null;
  };
  return (
    <Card className="reports__schedule" title={t("reports.autoSchedule")} testId="reports-schedule">
      <div className="reports__schedule-row">
        <Checkbox checked={schedule.weekly_enabled} onChange={(weekly_enabled) => set({ weekly_enabled })} testId="reports-weekly-enabled" label={t("reports.weeklyEnabled")} />
        <Field label={t("reports.weekday")}>
          <Select
            value={String(schedule.weekly_weekday)}
            onChange={(value) => set({ weekly_weekday: Number(value) })}
            options={WEEKDAYS.map((key, index) => ({ value: String(index), label: t(key) }))}
          />
        </Field>
        <Field label={t("reports.weeklyTime")}>
          <TextInput type="time" value={time_value(schedule.weekly_hour, schedule.weekly_minute)}
            onChange={(value) => { const t = parse_time(value); if (t) set({ weekly_hour: t.hour, weekly_minute: t.minute }); }} />
        </Field>
      </div>
      <div className="reports__schedule-row">
        <Checkbox checked={schedule.monthly_enabled} onChange={(monthly_enabled) => set({ monthly_enabled })} label={t("reports.monthlyEnabled")} />
        <Field label={t("reports.monthDay")}>
          <Select
            value={String(schedule.monthly_day)}
            onChange={(value) => set({ monthly_day: Number(value) })}
            options={Array.from({ length: 28 }, (_, i) => i + 1).map((day) => ({ value: String(day), label: t("reports.day", { day }) }))}
          />
        </Field>
        <Field label={t("reports.monthlyTime")}>
          <TextInput type="time" value={time_value(schedule.monthly_hour, schedule.monthly_minute)}
            onChange={(value) => { const t = parse_time(value); if (t) set({ monthly_hour: t.hour, monthly_minute: t.minute }); }} />
        </Field>
      </div>
      {notice}
      <div className="actions actions--start">
        <Button loading={saving} disabled={busy} onClick={onSave} testId="reports-schedule-save">{t("common.save")}</Button>
      </div>
    </Card>
  );
}
