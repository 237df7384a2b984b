import { useCallback, useEffect, useMemo, useState } from "react";
import type { Task, TodayOverview, Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { Icon } from "../../components/Icon";
import { QuickCapture } from "../../components/QuickCapture";
import { useI18n } from "../../services/i18n";
import { date_text, local_day_bounds, short_time_text } from "../../services/local_time";
import { counters } from "../../services/refresh";
import { useStore } from "../../services/store";
import { navigate_to } from "../../shell/events";
import { CompletionFeedback } from "../matters/CompletionFeedback";
import { complete_item } from "../matters/completion";
import { focus_tasks, scheduled_today } from "./agenda";
import { agenda_reads, read_agenda, type AgendaData } from "./agenda_reads";
import { proposal_counts } from "./proposal_counts";

const pad = (n: number) => String(n).padStart(2, "0");

function month_day(seconds: number, separator: string): string {
  const d = new Date(seconds * 1000);
  return `${pad(d.getMonth() + 1)}${separator}${pad(d.getDate())}`;
}

/** What is on today: the tiles, next actions, today's calendar and things worth a look. */
export function Agenda() {
  const { t, p } = useI18n();
  const [today, set_today] = useState<TodayOverview | null>(null);
  const [tasks, set_tasks] = useState<Task[]>([]);
  const [works, set_works] = useState<Work[]>([]);
  const [error, set_error] = useState("");
  const [bounds, set_bounds] = useState(() => local_day_bounds(new Date()));
  const revision = useStore(counters);
  const suggestions = useStore(proposal_counts);

  const apply = useCallback(async (reads: Promise<AgendaData>) => {
    try {
      const { day, today: overview, tasks: task_list, works: work_list } = await reads;
      set_bounds(day);
      set_today(overview);
      set_tasks(task_list);
      set_works(work_list);
      set_error("");
    } catch (failure) {
      set_error((failure as Error).message);
    }
  }, []);
  const load = useCallback(() => apply(read_agenda()), [apply]);

  useEffect(() => {
    void apply(agenda_reads());
  }, [apply, revision.global]);

  const focus = useMemo(() => focus_tasks(tasks, works), [tasks, works]);
  const slotted = scheduled_today(focus, bounds.start, bounds.end);
  const arrangements = (today?.today_calendar.length ?? 0) + slotted.length;
  const now = Math.floor(Date.now() / 1000);
  const work_title = (id: number | null) => (id === null ? undefined : works.find((w) => w.id === id)?.title);

  const tiles: [string, string, string, number, () => void][] = [
    ["projects", p("项目", "Projects"), p("长期跟进", "Active projects"), works.filter((w) => !w.archived_at && w.status !== "archived").length, () => navigate_to("works")],
    ["tasks", p("任务计划", "Tasks"), p("待推进的事项", "Next actions"), focus.length, () => navigate_to("plan")],
    ["waiting", p("等待事项", "Follow-ups"), p("今天需要跟进", "Due for follow-up"), today?.waiting_followups.length ?? 0, () => navigate_to("waiting")],
    ["calendar", p("日历", "Calendar"), p("今天的安排", "Today’s arrangements"), arrangements, () => navigate_to("calendar")],
    ["inbox", p("收件箱", "Inbox"), p("待整理的记录", "Notes to organize"), today?.inbox_pending.length ?? 0, () => navigate_to("inbox")],
    ["decisions", p("秘书建议", "Decisions"), p("等待您确认", "Awaiting your review"), (suggestions?.fresh ?? 0) + (suggestions?.others ?? 0), () => navigate_to({ view: "matters", section: "review" })],
  ];
  const fresh = suggestions?.fresh ?? 0;

  const complete = async (task: Task) => {
    try {
      await complete_item("task", task.id);
      await load();
    } catch (failure) {
      set_error((failure as Error).message);
    }
  };

  const time_column = (task: Task) => {
    if (task.scheduled_start !== null) {
      const on_today = task.scheduled_start >= bounds.start && task.scheduled_start < bounds.end;
      return on_today ? short_time_text(task.scheduled_start) : (<>{month_day(task.scheduled_start, "/")}<br />{short_time_text(task.scheduled_start)}</>);
    }
    if (task.due_at !== null) return month_day(task.due_at, "-");
    return p("下一步", "Next");
  };

  const state_of = (task: Task) => {
    if (task.due_at !== null && task.due_at <= now) return p("已到截止时间", "Due now");
    if (task.scheduled_start !== null) return p("已安排时间", "Scheduled");
    if (task.due_at !== null) return p("有截止时间", "Has a deadline");
    return p("下一步行动", "Next action");
  };

  const continue_works = today ? today.continue_works.slice(0, Math.max(0, 3 - focus.length)) : [];
  const followups = today?.waiting_followups ?? [];
  const pending_inbox = today?.inbox_pending.length ?? 0;

  return (
    <div className="agenda" data-testid="agenda">
      <p className="agenda__day" data-testid="agenda-day">
        {p(`今天 ${arrangements} 项日程，${fresh} 条新建议待确认。`, `${arrangements} arrangements today · ${fresh} new suggestions to review`)}
      </p>
      <QuickCapture prominent />
      <div className="agenda__tiles" role="group" aria-label={p("工作概览", "Work overview")}>
        {tiles.map(([id, label, hint, n, open]) => {
          const shown = id === "decisions" ? suggestions !== null : today !== null;
          return (
          <Button key={id} kind="secondary" className="tile" testId={`tile-${id}`} onClick={open}>
            <span className="tile__label">{label}</span>
            <span className="tile__value" aria-label={shown ? undefined : p("正在加载", "Loading")}>{shown ? String(n) : "—"}</span>
            <span className="tile__hint">{hint}</span>
          </Button>
          );
        })}
      </div>
      <div className="agenda__cards">
        <Card
          testId="next-actions"
          title={
            <span className="agenda__title">
              <span className="eyebrow">01 · {p("继续做", "CONTINUE")}</span>
              {p("继续推进", "Keep moving")}
            </span>
          }
          subtitle={p("下一步行动，连着对应的项目。", "Next actions, connected to your projects.")}
          actions={<Button kind="quiet" onClick={() => navigate_to("plan")}>{t("common.all")} ↗</Button>}
        >
          <ul className="agenda-rows">
            {focus.slice(0, 4).map((task) => (
              <li key={task.id} className="agenda-row" data-testid="focus-task">
                <Button kind="quiet" className="agenda-row__open" onClick={() => navigate_to("task", task.id, task.work_id)}>
                  <span className="agenda-row__time">{time_column(task)}</span>
                  <span className="agenda-row__title">{task.title}</span>
                  <span className="agenda-row__meta">{work_title(task.work_id) ?? p("独立事项", "Standalone item")} · {state_of(task)}</span>
                </Button>
                <Button kind="secondary" size="s" icon="check" aria-label={`${t("common.complete")} ${task.title}`} onClick={() => void complete(task)} />
              </li>
            ))}
            {continue_works.map((item) => (
              <li key={`work-${item.work.id}`} className="agenda-row">
                <Button kind="quiet" className="agenda-row__open" onClick={() => navigate_to("works", item.work.id)}>
                  <span className="agenda-row__time">{p("项目", "Project")}</span>
                  <span className="agenda-row__title">{item.work.title}</span>
                  <span className="agenda-row__meta">{item.latest_resume?.next_step || t("work.resumeEmpty")}</span>
                </Button>
              </li>
            ))}
          </ul>
          {today && focus.length === 0 && continue_works.length === 0 && (
            <EmptyState compact title={p("从记下一件事开始", "Start with one small note")} description={p("在上方记一件事，秘书会帮您准备下一步安排。", "Use the capture box above. The secretary can help arrange the next step.")} />
          )}
          {focus.length > 4 && (
            <Button variant="ghost" onClick={() => navigate_to("plan")}>
              {p(`还有 ${focus.length - 4} 件事，查看全部`, `View ${focus.length - 4} more actions`)} →
            </Button>
          )}
        </Card>
        <Card
          testId="today-calendar"
          title={p("今日日程", "Today’s calendar")}
          subtitle={date_text(bounds.start)}
          actions={
            <Button kind="quiet" onClick={() => navigate_to("calendar")}>
              {p("打开日历", "Open calendar")} <Icon name="chevron-right" size={14} />
            </Button>
          }
        >
          <ul className="agenda-rows">
            {(today?.today_calendar ?? []).slice(0, 2).map((event) => (
              <li key={`event-${event.id}`} className="agenda-row">
                <Button kind="quiet" className="agenda-row__open" onClick={() => navigate_to("calendar", event.id)}>
                  <span className="agenda-row__time">{short_time_text(event.start_at)}</span>
                  <span className="agenda-row__title">{event.title}</span>
                  <span className="agenda-row__meta">{p("今天的安排", "Today’s arrangement")} · {work_title(event.work_id) ?? p("独立事项", "Standalone")}</span>
                </Button>
              </li>
            ))}
            {slotted.slice(0, 2).map((task) => (
              <li key={`slot-${task.id}`} className="agenda-row">
                <Button kind="quiet" className="agenda-row__open" onClick={() => navigate_to("task", task.id, task.work_id)}>
                  <span className="agenda-row__time">{short_time_text(task.scheduled_start as number)}</span>
                  <span className="agenda-row__title">{task.title}</span>
                </Button>
              </li>
            ))}
          </ul>
          {today && arrangements === 0 && <p className="hint">{p("今天暂无固定安排，可以按自己的节奏推进。", "No fixed arrangements today.")}</p>}
        </Card>
      </div>
      <section className="worth-a-look">
        <h3>{p("值得留意", "Worth a look")}</h3>
        <p>{followups.length > 0 ? followups.slice(0, 2).map((w) => w.title).join(" · ") : p("今天暂无到期的等待事项。", "No waiting items need following up today.")}</p>
        <Button variant="ghost" onClick={() => navigate_to("waiting")}>{p("查看等待", "View waiting")} ↗</Button>
        {pending_inbox > 0 && (
          <Button variant="ghost" onClick={() => navigate_to("inbox")}>
            {pending_inbox} {p("条记录待整理", "notes to organize")} ↗
          </Button>
        )}
      </section>
      <CompletionFeedback error={error} onUndone={() => void load()} />
    </div>
  );
}
