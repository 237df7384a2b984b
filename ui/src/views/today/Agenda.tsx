import { useCallback, useEffect, useMemo, useState } from "react";
import type { Task, TodayOverview } from "../../api/matters";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { Icon } from "../../components/Icon";
import { QuickCapture } from "../../components/QuickCapture";
import { useI18n } from "../../services/i18n";
import { date_text, local_day_bounds, short_time_text } from "../../services/local_time";
import { counters } from "../../services/refresh";
import { useStore } from "../../services/store";
import { navigate_to } from "../../services/page_events";
import { CompletionFeedback } from "../../components/CompletionFeedback";
import { complete_item } from "../../services/completion";
import { focus_tasks, scheduled_today } from "./agenda";
import { agenda_reads, early_overview, read_agenda, type AgendaLists, type AgendaReads } from "./agenda_reads";
import { proposal_counts } from "./proposal_counts";

const pad = (n: number) => String(n).padStart(2, "0");

function month_day(seconds: number, separator: string): string {
  const d = new Date(seconds * 1000);
  return `${pad(d.getMonth() + 1)}${separator}${pad(d.getDate())}`;
}

/** What is on today: the tiles, next actions, today's calendar and things worth a look. */
export function Agenda() {
  const { t } = useI18n();
  const [today, set_today] = useState<TodayOverview | null>(() => early_overview()?.today ?? null);
  // Null until the full lists came: the rows are drawn from the overview meanwhile.
  const [lists, set_lists] = useState<AgendaLists | null>(null);
  const [error, set_error] = useState("");
  const [bounds, set_bounds] = useState(() => early_overview()?.day ?? local_day_bounds(new Date()));
  const revision = useStore(counters);
  const suggestions = useStore(proposal_counts);

  const apply = useCallback(async (reads: AgendaReads) => {
    try {
      const overview = await reads.today;
      set_bounds(reads.day);
      set_today(overview);
      set_lists(await reads.lists);
      set_error("");
    } catch (failure) {
      set_error((failure as Error).message);
    }
  }, []);
  const load = useCallback(() => apply(read_agenda()), [apply]);

  useEffect(() => {
    void apply(agenda_reads());
  }, [apply, revision.global]);

  // The overview's tasks due by today, of its works still open, are the first of the full list's.
  const works = useMemo(() => lists?.works ?? today?.continue_works.map((c) => c.work) ?? [], [lists, today]);
  const focus = useMemo(() => focus_tasks(lists?.tasks ?? today?.today_tasks ?? [], works), [lists, today, works]);
  const slotted = scheduled_today(focus, bounds.start, bounds.end);
  const arrangements = (today?.today_calendar.length ?? 0) + slotted.length;
  const now = Math.floor(Date.now() / 1000);
  const work_title = (id: number | null) => (id === null ? undefined : works.find((w) => w.id === id)?.title);

  // The day line and the decisions tile count the same suggestions.
  const pending = (suggestions?.fresh ?? 0) + (suggestions?.others ?? 0);
  const tiles: [string, string, string, number, () => void][] = [
    ["projects", t("nav.works"), t("today.activeProjects"), works.filter((w) => !w.archived_at && w.status !== "archived").length, () => navigate_to("works")],
    ["tasks", t("nav.plan"), t("today.nextActions"), focus.length, () => navigate_to("plan")],
    ["waiting", t("today.followUps"), t("today.dueFollowUp"), today?.waiting_followups.length ?? 0, () => navigate_to("waiting")],
    ["calendar", t("nav.calendar"), t("today.todayArrangements"), arrangements, () => navigate_to("calendar")],
    ["inbox", t("nav.inbox"), t("today.notesOrganize"), today?.inbox_pending.length ?? 0, () => navigate_to("inbox")],
    ["decisions", t("today.decisions"), t("today.awaitingYourReview"), pending, () => navigate_to({ view: "matters", section: "review" })],
  ];

  const complete = async (task: Task) => {
    try {
      await complete_item("task", task.id, "today");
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
    return t("status.next");
  };

  const state_of = (task: Task) => {
    if (task.due_at !== null && task.due_at <= now) return t("today.dueNow");
    if (task.scheduled_start !== null) return t("today.scheduled");
    if (task.due_at !== null) return t("today.hasDeadline");
    return t("today.nextAction");
  };

  // Only beside the full list's tasks, which may leave them no room.
  const continue_works = today && lists ? today.continue_works.slice(0, Math.max(0, 3 - focus.length)) : [];
  const followups = today?.waiting_followups ?? [];
  const pending_inbox = today?.inbox_pending.length ?? 0;

  return (
    <div className="agenda" data-testid="agenda">
      <p className="agenda__day" data-testid="agenda-day">
        {t("today.arrangementsTodayNewSuggestions", { arrangements, pending })}
      </p>
      <QuickCapture prominent />
      <div className="agenda__tiles" role="group" aria-label={t("today.workOverview")}>
        {tiles.map(([id, label, hint, n, open]) => {
          const shown = id === "decisions" ? suggestions !== null : ["projects", "tasks", "calendar"].includes(id) ? lists !== null : today !== null;
          return (
          <Button key={id} kind="secondary" className="tile" testId={`tile-${id}`} onClick={open}>
            <span className="tile__label">{label}</span>
            <span className="tile__value" aria-label={shown ? undefined : t("today.loading")}>{shown ? String(n) : "—"}</span>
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
              <span className="eyebrow">01 · {t("today.continue")}</span>
              {t("today.keepMoving")}
            </span>
          }
          subtitle={t("today.nextActionsConnectedYour")}
          actions={<Button kind="quiet" onClick={() => navigate_to("plan")}>{t("common.all")} ↗</Button>}
        >
          <ul className="agenda-rows">
            {focus.slice(0, 4).map((task) => (
              <li key={task.id} className="agenda-row" data-testid="focus-task">
                <Button kind="quiet" className="agenda-row__open" onClick={() => navigate_to("task", task.id, task.work_id)}>
                  <span className="agenda-row__time">{time_column(task)}</span>
                  <span className="agenda-row__title">{task.title}</span>
                  <span className="agenda-row__meta">{work_title(task.work_id) ?? t("today.standaloneItem")} · {state_of(task)}</span>
                </Button>
                <Button kind="secondary" size="s" icon="check" aria-label={`${t("common.complete")} ${task.title}`} onClick={() => void complete(task)} />
              </li>
            ))}
            {continue_works.map((item) => (
              <li key={`work-${item.work.id}`} className="agenda-row">
                <Button kind="quiet" className="agenda-row__open" onClick={() => navigate_to("works", item.work.id)}>
                  <span className="agenda-row__time">{t("code.source.work")}</span>
                  <span className="agenda-row__title">{item.work.title}</span>
                  <span className="agenda-row__meta">{item.latest_resume?.next_step || t("work.resumeEmpty")}</span>
                </Button>
              </li>
            ))}
          </ul>
          {lists && focus.length === 0 && continue_works.length === 0 && (
            <EmptyState compact title={t("today.startWithOneSmall")} description={t("today.useCaptureBoxAbove")} />
          )}
          {lists && focus.length > 4 && (
            <Button variant="ghost" onClick={() => navigate_to("plan")}>
              {t("today.moreActions", { count: focus.length - 4 })} →
            </Button>
          )}
        </Card>
        <Card
          testId="today-calendar"
          title={t("today.todayCalendar")}
          subtitle={date_text(bounds.start)}
          actions={
            <Button kind="quiet" onClick={() => navigate_to("calendar")}>
              {t("today.openCalendar")} <Icon name="chevron-right" size={14} />
            </Button>
          }
        >
          <ul className="agenda-rows">
            {(today?.today_calendar ?? []).slice(0, 2).map((event) => (
              <li key={`event-${event.id}`} className="agenda-row">
                <Button kind="quiet" className="agenda-row__open" onClick={() => navigate_to("calendar", event.id)}>
                  <span className="agenda-row__time">{short_time_text(event.start_at)}</span>
                  <span className="agenda-row__title">{event.title}</span>
                  <span className="agenda-row__meta">{t("today.todayArrangement")} · {work_title(event.work_id) ?? t("today.standalone")}</span>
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
          {lists && arrangements === 0 && <p className="hint">{t("today.noFixedArrangementsToday")}</p>}
        </Card>
      </div>
      <section className="worth-a-look">
        <h3>{t("today.worthLook")}</h3>
        <p>{followups.length > 0 ? followups.slice(0, 2).map((w) => w.title).join(" · ") : t("today.noWaitingItemsNeed")}</p>
        <Button variant="ghost" onClick={() => navigate_to("waiting")}>{t("today.viewWaiting")} ↗</Button>
        {pending_inbox > 0 && (
          <Button variant="ghost" onClick={() => navigate_to("inbox")}>
            {pending_inbox} {t("today.notesToOrganizeCount")} ↗
          </Button>
        )}
      </section>
      <CompletionFeedback place="today" error={error} onUndone={() => void load()} />
    </div>
  );
}
