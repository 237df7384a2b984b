import { useEffect, useRef, useState } from "react";
import { Checkbox } from "../../components/Checkbox";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { Select } from "../../components/Select";
import { TextInput } from "../../components/TextInput";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { date_text, full_time_text, local_midnight, seconds_of } from "../../services/local_time";
import { markdown_to_text } from "../../services/markdown_text";
import { useRefresh } from "../../services/refresh";
import { navigate_to } from "../../shell/events";
import { location_destination, type EntityLocation } from "../../shell/navigation";
import type { ViewProps } from "../types";
import {
  cited_weekly_count, content_entries, coverage_incomplete, custom_period, next_step_key, next_step_origin, next_step_text,
  openable, report_findings, report_warnings, saved_step, type Finding, type Report, type Schedule, type Source,
} from "./report_rules";

interface Work { id: number; title: string }

type Action = "" | "weekly" | "monthly" | "custom-weekly" | "custom-monthly" | "schedule" | "clear" | `retry-${number}`;

const two = (value: number) => String(value).padStart(2, "0");

function date_input(date: Date): string {
  return date_text(seconds_of(date));
}

function time_value(hour: number, minute: number): string {
  return `${two(hour)}:${two(minute)}`;
}

export function ReportsView({ destination }: ViewProps) {
  const { p } = useI18n();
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
  const [message, set_message] = useState<{ text: string; error: boolean } | null>(null);
  const [clearing, set_clearing] = useState<{ count: number; token: string } | null>(null);
  const load_seq = useRef(0);

  const load = async (select?: number) => {
    const seq = ++load_seq.current;
    try {
      const [list, plan, all_works] = await Promise.all([
        run_command("list_reports", { limit: 100 }) as Promise<Report[]>,
        run_command("get_report_schedule") as Promise<Schedule>,
        run_command("list_works", { status: null }) as Promise<Work[]>,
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
      set_message({ text: (failure as Error).message, error: true });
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
        set_message({ text: p("结束日期不能早于开始日期。", "The end date cannot be before the start date."), error: true });
        return;
      }
      period = chosen;
    }
    void run(custom ? `custom-${kind}` : kind, async () =>
      (await run_command("generate_report", { kind, periodStart: period.start, periodEnd: period.end })) as number);
  };

  const retry = (id: number) =>
    void run(`retry-${id}`, async () => (await run_command("retry_report", { reportId: id })) as number);

  const save_schedule = () => {
    if (!schedule) return;
    void run("schedule", async () => {
      set_schedule((await run_command("save_report_schedule", { schedule })) as Schedule);
      set_message({ text: p("报告计划已保存", "Report schedule saved"), error: false });
    });
  };

  const ask_clear = async () => {
    const finished = reports.some((r) => r.kind === "weekly" && r.status !== "running");
    if (!finished) {
      set_message({ text: p("没有可清理的历史周报", "No weekly history to clear"), error: false });
      return;
    }
    try {
      set_clearing((await run_command("preview_clear_report_history", { kind: "weekly" })) as { count: number; token: string });
    } catch (failure) {
      set_message({ text: (failure as Error).message, error: true });
    }
  };

  const confirm_clear = () => {
    const token = clearing?.token ?? "";
    set_clearing(null);
    void run("clear", async () => {
      const count = (await run_command("clear_report_history", { kind: "weekly", confirmToken: token })) as number;
      set_message({ text: p(`已清理 ${count} 份历史周报`, `Cleared ${count} weekly reports`), error: false });
    });
  };

  const report = reports.find((r) => r.id === selected);
  const kind_label = (kind: string) => (kind === "monthly" ? p("月报", "Monthly report") : p("周报", "Weekly report"));
  const period_label = (r: Report) =>
    p(`${date_text(r.period_start)} 至 ${date_text(r.period_end - 1)}`, `${date_text(r.period_start)} to ${date_text(r.period_end - 1)}`);
  const status_label = (status: string) =>
    status === "running" ? p("生成中", "Running") : status === "failed" ? p("失败", "Failed") : p("已完成", "Completed");

  return (
    <div className="view view--reports" data-testid="view-reports">
      <header className="view__head">
        <h2 className="view__heading">{p("周期报告", "Reports")}</h2>
        <div className="reports__actions">
          <Button loading={action === "weekly"} disabled={busy} onClick={() => generate("weekly", false)} testId="reports-generate-weekly">
            {p("生成上一个 7 天周报", "Generate report for the last 7 days")}
          </Button>
          <Button variant="secondary" loading={action === "monthly"} disabled={busy} onClick={() => generate("monthly", false)} testId="reports-generate-monthly">
            {p("生成上一个自然月月报", "Generate report for last month")}
          </Button>
        </div>
        <div className="reports__custom">
          <Field label={p("开始日期", "Start date")}>
            <TextInput type="date" value={start} onChange={set_start} testId="reports-custom-start" />
          </Field>
          <Field label={p("结束日期", "End date")}>
            <TextInput type="date" value={end} onChange={set_end} testId="reports-custom-end" />
          </Field>
          <Button variant="secondary" loading={action === "custom-weekly"} disabled={busy || !start || !end} onClick={() => generate("weekly", true)} testId="reports-custom-weekly">
            {p("生成额外周报", "Generate extra weekly report")}
          </Button>
          <Button variant="secondary" loading={action === "custom-monthly"} disabled={busy || !start || !end} onClick={() => generate("monthly", true)} testId="reports-custom-monthly">
            {p("生成额外月报", "Generate extra monthly report")}
          </Button>
        </div>
      </header>
      {message && (
        <p className={`status-line${message.error ? " status-line--error" : ""}`} role={message.error ? "alert" : "status"} data-testid="reports-message">
          {message.text}
        </p>
      )}
      <div className="reports__body">
        <aside className="reports__list">
          {loaded && reports.length === 0 ? (
            <EmptyState
              compact
              title={p("还没有周期报告", "No reports yet")}
              description={p("配置报告模型后，可手动生成或等待自动计划运行。", "Set up a report model, then generate one or wait for the schedule.")}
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
                    meta={`${full_time_text(r.generated_at ?? r.created_at)} · ${status_label(r.status)}`}
                  />
                </li>
              ))}
            </ul>
          )}
          <Button variant="ghost" loading={action === "clear"} disabled={busy} onClick={() => void ask_clear()} testId="reports-clear">
            {p("清理历史周报", "Clear weekly history")}
          </Button>
        </aside>
        <section className="reports__detail" data-testid="reports-detail">
          {report ? (
            <ReportDetail report={report} works={works} retrying={action === `retry-${report.id}`} busy={busy}
              onRetry={() => retry(report.id)} onMessage={(text, error) => set_message({ text, error })}
              header={`${kind_label(report.kind)} · ${period_label(report)}`} />
          ) : (
            loaded && opened !== undefined && selected === opened && (
              <p className="hint">{p("这份报告已不可用或已清理。可以从历史记录中选择其他报告。", "This report is no longer available. Choose another one from the history.")}</p>
            )
          )}
        </section>
      </div>
      {schedule && <ScheduleForm schedule={schedule} onChange={set_schedule} onSave={save_schedule} saving={action === "schedule"} busy={busy} />}
      <Dialog open={clearing !== null} title={p("清理历史周报", "Clear weekly history")} onClose={() => set_clearing(null)}
        footer={<>
          <Button variant="secondary" onClick={() => set_clearing(null)}>{p("取消", "Cancel")}</Button>
          <Button onClick={confirm_clear} testId="reports-clear-confirm">{p("清理", "Clear")}</Button>
        </>}>
        <p>{p("清理全部已完成和失败的历史周报？正在生成的周报与全部月报会保留。", "Clear all completed and failed weekly reports? Running weekly reports and all monthly reports stay.")}</p>
        <p className="hint">{p(`共 ${clearing?.count ?? 0} 份`, `${clearing?.count ?? 0} reports`)}</p>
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
function failure_text(report: Report, p: (zh: string, en: string) => string): string {
  if (report.error_code === "interrupted") return p("应用已退出，报告生成中断，可重新发起", "The app quit while this report was being generated. Start it again.");
  const head = p("报告生成失败", "The report could not be generated");
  return report.error_message ? `${head}${p("：", ": ")}${report.error_message}` : head;
}

function ReportDetail({ report, works, header, retrying, busy, onRetry, onMessage }: DetailProps) {
  const { p } = useI18n();
  if (report.status === "running") {
    return <p className="hint"><span className="spinner" aria-hidden="true" /> {p("生成中", "Running")}</p>;
  }
  if (report.status === "failed") {
    return (
      <div data-testid="reports-failed">
        <h3>{header}</h3>
        <p className="status-line status-line--error">{failure_text(report, p)}</p>
        <Button loading={retrying} disabled={busy} onClick={onRetry} testId="reports-retry">{p("重试生成", "Retry")}</Button>
      </div>
    );
  }
  const findings = report_findings(report);
  const content = report.content ?? "";
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(content);
      onMessage(p("已复制可读正文。", "Report copied."), false);
    } catch {
      onMessage(p("暂时无法自动复制，可以选中正文复制。", "Could not copy automatically; select the text to copy it."), true);
    }
  };
  return (
    <div data-testid="reports-completed">
      <h3>{header}</h3>
      {report.kind === "monthly" && <p className="hint">{p(`引用 ${cited_weekly_count(report)} 份周期周报`, `Built on ${cited_weekly_count(report)} weekly reports`)}</p>}
      {content !== "" && <Button variant="ghost" onClick={() => void copy()} testId="reports-copy">{p("复制正文", "Copy report")}</Button>}
      {report_warnings(report).map((warning) => <p key={warning} className="status-line">{markdown_to_text(warning)}</p>)}
      {findings.length > 0 ? (
        <ol className="reports__findings">
          {findings.map((finding, index) => <FindingItem key={index} report={report} index={index} finding={finding} works={works} />)}
        </ol>
      ) : (
        <ol className="reports__findings">
          {content_entries(content).map((entry, index) => <li key={index} className="reports__entry-text">{markdown_to_text(entry)}</li>)}
        </ol>
      )}
      {coverage_incomplete(report) && (
        <p className="hint">{p("部分记录或资料超出本次输入范围；未提及的工作不能据此认定没有进展。", "Some records exceeded this report's input; work not mentioned may still have progressed.")}</p>
      )}
    </div>
  );
}

const KIND_NAMES: Record<string, [string, string]> = {
  activity: ["动态", "Activity"], resume_point: ["进展记录", "Progress point"], task: ["任务", "Task"],
  task_open: ["任务", "Task"], task_completed: ["已完成任务", "Completed task"], waiting: ["等待事项", "Waiting item"],
  calendar: ["日程", "Event"], inbox: ["待整理", "Inbox item"], work: ["项目", "Project"], file_change: ["文件变化", "File change"],
  document: ["文档", "Document"], kol_note: ["专家记录", "Expert note"], weekly_report: ["周报", "Weekly report"],
};

function FindingItem({ report, index, finding, works }: { report: Report; index: number; finding: Finding; works: Work[] }) {
  const { p } = useI18n();
  const [keeping, set_keeping] = useState(false);
  const work = finding.project_id === null ? undefined : works.find((w) => w.id === finding.project_id);
  const can_keep = finding.next_action.trim() !== "" && (finding.project_id === null || work !== undefined);
  const horizon = finding.horizon === "current" ? p("当前情况 · 可能含周期后变化", "Current state · may include later changes")
    : finding.horizon === "next" ? p("下期建议", "Next period") : p("本期进展", "This period");
  const certainty = finding.certainty === "observed" ? null
    : finding.certainty === "inferred" ? p("推测 · 待核实", "Inferred · verify") : p("资料不足", "Insufficient evidence");
  const source_label = (source: Source) => {
    const title = typeof source.title === "string" ? source.title.trim() : "";
    if (title !== "") return markdown_to_text(title);
    const names = KIND_NAMES[String(source.source_type ?? "")];
    return names ? p(names[0], names[1]) : String(source.source_type ?? "");
  };
  return (
    <li className="reports__finding" data-testid="reports-finding">
      <p className="reports__project">
        {finding.project_id === null ? p("独立事项", "Independent work")
          : work ? <Button kind="quiet" size="s" onClick={() => navigate_to({ view: "works", id: work.id })}>{work.title}</Button>
            : p("项目不可用 · 历史记录", "Project unavailable · history")}
        {" · "}<span className="hint">{horizon}</span>
      </p>
      <h4>{markdown_to_text(finding.headline)}{certainty && <span className="tag">{certainty}</span>}</h4>
      <p className="reports__text">{markdown_to_text(finding.change)}</p>
      {finding.impact.trim() !== "" && <p className="reports__text"><strong>{p("工作影响", "Impact")}</strong>：{markdown_to_text(finding.impact)}</p>}
      {finding.next_action.trim() !== "" && <p className="reports__text"><strong>{p("下一步", "Next step")}</strong>：{markdown_to_text(finding.next_action)}</p>}
      {can_keep && <Button variant="ghost" onClick={() => set_keeping(true)} testId="reports-keep-step">{p("记下这一步", "Keep this step")}</Button>}
      {keeping && <NextStepDialog report={report} index={index} finding={finding} work={work ?? null} onClose={() => set_keeping(false)} />}
      <details className="qa-evidence" data-testid="reports-evidence">
        <summary>{p("查看依据", "Evidence")} · {finding.sources.length}</summary>
        <ul>
          {finding.sources.map((source, index) => {
            const destination = openable(source) ? location_destination(source.location as EntityLocation) : null;
            return (
              <li key={index} className="qa-evidence__item" data-testid="reports-source">
                {source.trust === "deleted" ? <span>{source_label(source)} · {p("来源已删除 · 历史引用", "Source deleted · historical")}</span>
                  : destination ? <Button kind="quiet" size="s" onClick={() => navigate_to(destination)} testId="reports-source-open">{source_label(source)}</Button>
                    : <span>{source_label(source)} · {source.location?.remote_only === true ? p("来源位于其他设备", "Source is on another device") : p("来源暂时无法定位", "Source cannot be located")}</span>}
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
  const { p } = useI18n();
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
      const items = (await run_command("list_inbox")) as { id: number; content: string }[];
      let id = saved_step(items, text, origin);
      if (id === undefined) {
        const item = (await run_command("capture_work_note", {
          content: text, workId: work?.id ?? null, entityKind: work ? "work" : null, entityId: work?.id ?? null,
        })) as { id: number };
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
    <Dialog open title={p("记下下一步", "Keep the next step")} onClose={onClose}
      footer={saved !== undefined
        ? <Button onClick={() => navigate_to({ view: "matters", section: "inbox", id: saved })} testId="reports-step-open">{p("查看已保存记录", "View saved item")}</Button>
        : <Button loading={saving} disabled={draft.trim() === ""} onClick={() => void confirm()} testId="reports-step-confirm">{p("确认保存到待整理", "Save to inbox")}</Button>}>
      <p className="hint">{origin}</p>
      <textarea value={draft} disabled={saved !== undefined} onChange={(e) => { set_draft(e.target.value); step_drafts.set(key, e.target.value); }} data-testid="reports-step-draft" />
      {saved !== undefined && <p className="status-line">{p("这一步已记下，不会重复添加。", "This step is saved and will not be added twice.")}</p>}
      {error && <p className="status-line status-line--error" role="alert">{error}</p>}
    </Dialog>
  );
}

const WEEKDAYS: [string, string][] = [
  ["星期一", "Monday"], ["星期二", "Tuesday"], ["星期三", "Wednesday"], ["星期四", "Thursday"],
  ["星期五", "Friday"], ["星期六", "Saturday"], ["星期日", "Sunday"],
];

interface ScheduleProps {
  schedule: Schedule;
  onChange: (schedule: Schedule) => void;
  onSave: () => void;
  saving: boolean;
  busy: boolean;
}

function ScheduleForm({ schedule, onChange, onSave, saving, busy }: ScheduleProps) {
  const { p } = useI18n();
  const set = (fields: Partial<Schedule>) => onChange({ ...schedule, ...fields });
  const parse_time = (text: string) => {
    const [hour, minute] = text.split(":").map(Number);
    return Number.isInteger(hour) && Number.isInteger(minute) ? { hour, minute } : null;
  };
  return (
    <section className="reports__schedule" data-testid="reports-schedule">
      <h3>{p("自动计划", "Schedule")}</h3>
      <div className="reports__schedule-row">
        <Checkbox checked={schedule.weekly_enabled} onChange={(weekly_enabled) => set({ weekly_enabled })} testId="reports-weekly-enabled" label={p("每周周报", "Weekly report")} />
        <Field label={p("星期", "Weekday")}>
          <Select
            value={String(schedule.weekly_weekday)}
            onChange={(value) => set({ weekly_weekday: Number(value) })}
            options={WEEKDAYS.map(([zh, en], index) => ({ value: String(index), label: p(zh, en) }))}
          />
        </Field>
        <Field label={p("周报时间", "Weekly time")}>
          <TextInput type="time" value={time_value(schedule.weekly_hour, schedule.weekly_minute)}
            onChange={(value) => { const t = parse_time(value); if (t) set({ weekly_hour: t.hour, weekly_minute: t.minute }); }} />
        </Field>
      </div>
      <div className="reports__schedule-row">
        <Checkbox checked={schedule.monthly_enabled} onChange={(monthly_enabled) => set({ monthly_enabled })} label={p("每月月报", "Monthly report")} />
        <Field label={p("日期", "Day of month")}>
          <Select
            value={String(schedule.monthly_day)}
            onChange={(value) => set({ monthly_day: Number(value) })}
            options={Array.from({ length: 28 }, (_, i) => i + 1).map((day) => ({ value: String(day), label: p(`${day} 日`, `Day ${day}`) }))}
          />
        </Field>
        <Field label={p("月报时间", "Monthly time")}>
          <TextInput type="time" value={time_value(schedule.monthly_hour, schedule.monthly_minute)}
            onChange={(value) => { const t = parse_time(value); if (t) set({ monthly_hour: t.hour, monthly_minute: t.minute }); }} />
        </Field>
      </div>
      <div><Button loading={saving} disabled={busy} onClick={onSave} testId="reports-schedule-save">{p("保存", "Save")}</Button></div>
    </section>
  );
}
