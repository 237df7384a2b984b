import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { create_calendar_event, delete_calendar_event, list_calendar_events, update_calendar_event } from "../../api/calendar";
import { get_entity_location, list_tasks, list_waiting, type CalendarEvent, type Work } from "../../api/matters";
import { list_works } from "../../api/works";
import { Button } from "../../components/Button";
import { Checkbox } from "../../components/Checkbox";
import { ClinicalLinkDisclosure } from "../../components/ClinicalLinkDisclosure";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { Field } from "../../components/Field";
import { ProjectBadge, ProjectSelector } from "../../components/ProjectControls";
import { Select } from "../../components/Select";
import { TextInput } from "../../components/TextInput";
import { is_clinical, matches_project_filter } from "../../components/project_scope";
import { has_key, kind_label, translate, useI18n } from "../../services/i18n";
import { date_text, field_value, full_time_text, now_field_value, parse_field, short_time_text } from "../../services/local_time";
import { bump, useRefresh } from "../../services/refresh";
import { show_toast } from "../../services/toast";
import { navigate_to } from "../../services/page_events";
import { EventKindSelect, ItemEditor, NotesField, TimeField, TitleField } from "../../components/ItemFields";
import type { ViewProps } from "../types";
import { all_day_span, by_start, calendar_items, calendar_period, step_anchor, touches, week_days, type CalendarItem, type CalendarMode } from "./calendar_items";

interface Editor {
  event: CalendarEvent | null;
  title: string;
  start: string;
  end: string;
  kind: string;
  all_day: boolean;
  work: number | null;
  location: string;
  notes: string;
}

function editor_for(event: CalendarEvent | null): Editor {
  if (!event) return { event: null, title: "", start: now_field_value(), end: "", kind: "other", all_day: false, work: null, location: "", notes: "" };
  return {
    event, title: event.title, start: field_value(event.start_at), end: field_value(event.end_at), kind: event.kind,
    all_day: event.all_day, work: event.work_id, location: event.location ?? "", notes: event.notes ?? "",
  };
}

/** The week grid or day list of events and of the times tasks and waiting items carry. */
export function CalendarView({ destination }: ViewProps) {
  const { t, lang } = useI18n();
  const [mode, set_mode] = useState<CalendarMode>("week");
  const [anchor, set_anchor] = useState(() => new Date());
  const [filter, set_filter] = useState("all");
  const [items, set_items] = useState<CalendarItem[]>([]);
  const [works, set_works] = useState<Work[]>([]);
  const [error, set_error] = useState("");
  const [editor, set_editor] = useState<Editor | null>(null);
  const [saving, set_saving] = useState(false);
  const [confirm_delete, set_confirm_delete] = useState(false);
  const focus = useRef(destination.id);
  const revisions = [useRefresh("calendar"), useRefresh("tasks"), useRefresh("works"), useRefresh("waiting")];
  const period = useMemo(() => calendar_period(mode, anchor), [mode, anchor]);

  const load = useCallback(async () => {
    set_error("");
    try {
      const events = await list_calendar_events(period.start, period.end);
      const tasks = await list_tasks({ status: null, workId: null });
      const waiting = await list_waiting({ status: null, workId: null });
      const loaded = calendar_items(events, tasks, waiting, period.start, period.end);
      set_items(loaded);
      return loaded;
    } catch (failure) {
      set_error((failure as Error).message);
      return null;
    }
  }, [period]);

  useEffect(() => {
    void load().then((loaded) => {
      const id = focus.current;
      if (!loaded || !id) return;
      const event = loaded.find((item) => item.time_kind === "event" && item.id === id);
      if (event) {
        focus.current = undefined;
        set_editor(editor_for(event));
      }
    });
    list_works().then(set_works, (failure: Error) => set_error(failure.message));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load, ...revisions]);

  useEffect(() => {
    const id = destination.id;
    if (!id) return;
    get_entity_location("calendar", id).then(
      (location) => {
        const at = location?.at;
        if (typeof at === "number") set_anchor(new Date(at * 1000));
      },
      (failure: Error) => set_error(failure.message),
    );
  }, [destination.id]);

  const shown = useMemo(() => by_start(items.filter((item) => matches_project_filter(filter, item.work_id))), [items, filter]);

  const label = (item: CalendarItem) => {
    if (item.time_kind === "deadline") return t("calendar.taskDeadline");
    if (item.time_kind === "followup") return t("calendar.followUpReminder");
    if (item.time_kind === "appointment") return t("calendar.taskAppointment");
    return item.kind === "" ? "—" : has_key(`kind.${item.kind}`) ? kind_label(item.kind) : item.kind;
  };

  const open = (item: CalendarItem) => {
    if (item.task_id) navigate_to("task", item.task_id);
    else if (item.waiting_id) navigate_to("waiting", item.waiting_id);
    else set_editor(editor_for(item));
  };

  // Start and, when the item has one, its end: the end's date only when it falls on another day.
  const time_range = (item: CalendarItem, full: boolean) => {
    const start = full ? full_time_text(item.start_at) : short_time_text(item.start_at);
    if (item.end_at === null || item.end_at <= item.start_at) return start;
    const same_day = date_text(item.end_at) === date_text(item.start_at);
    return `${start}–${same_day ? short_time_text(item.end_at) : full_time_text(item.end_at)}`;
  };

  const card = (item: CalendarItem, full: boolean) => (
    <Button
      key={item.id}
      kind="quiet"
      className={`calendar-card calendar-card--${item.kind}${item.completed ? " is-completed" : ""}${item.all_day ? " is-all-day" : ""}`}
      data-task-id={item.task_id}
      data-waiting-id={item.waiting_id}
      data-time-kind={item.time_kind}
      testId="calendar-card"
      onClick={() => open(item)}
    >
      {item.all_day && !full ? (
        <span className="calendar-card__label">{label(item)}{item.completed ? t("calendar.completed") : ""}</span>
      ) : (
        <span className="calendar-card__time">{item.all_day ? t("calendar.allDay") : time_range(item, full)}</span>
      )}
      <span className="calendar-card__title">{item.title}</span>
      <ProjectBadge works={works} workId={item.work_id} />
      {(!item.all_day || full) && (
        <span className="calendar-card__label">{label(item)}{item.location ? ` · ${item.location}` : ""}</span>
      )}
    </Button>
  );

  const save = async () => {
    if (!editor) return;
    set_error("");
    const title = editor.title.trim();
    const start = editor.all_day ? parse_field(editor.start.slice(0, 10)) : parse_field(editor.start);
    if (title === "" || start === null) {
      set_error(title === "" ? t("common.required") : t("calendar.invalidStart"));
      return;
    }
    const span = editor.all_day ? all_day_span(start) : null;
    const end = span ? span.end : parse_field(editor.end);
    if (end !== null && end < start) {
      set_error(t("calendar.endBeforeStart"));
      return;
    }
    const fields = {
      workId: editor.work, title, startAt: span ? span.start : start, endAt: end, allDay: editor.all_day, kind: editor.kind,
      location: editor.location.trim() || null, notes: editor.notes.trim() || null,
    };
    await change(async () => {
      if (editor.event) await update_calendar_event(editor.event.id, fields);
      else await create_calendar_event(fields);
      show_toast(() => translate("settings.saved"), "success");
    });
  };

  // Saving and deleting close the editor and reload; a failure keeps it open with its text.
  const change = async (write: () => Promise<void>) => {
    set_saving(true);
    try {
      await write();
      set_confirm_delete(false);
      set_editor(null);
      bump("calendar", "works", "brief");
      void load();
    } catch (failure) {
      set_error((failure as Error).message);
    } finally {
      set_saving(false);
    }
  };

  const remove = async () => {
    const event = editor?.event;
    if (!event || saving) return;
    await change(async () => {
      await delete_calendar_event(event.id);
    });
  };

  const locale = lang;
  const first_label = period.first.toLocaleDateString(locale);
  const period_label = mode === "week"
    ? `${first_label} – ${new Date(period.first.getFullYear(), period.first.getMonth(), period.first.getDate() + 6).toLocaleDateString(locale)}`
    : first_label;

  return (
    <div className="view view--calendar" data-testid="view-calendar">
      <div className="calendar-nav">
        <h2>{t("calendar.title")}</h2>
        <div className="segmented" role="group">
          <Button kind={mode === "day" ? "secondary" : "quiet"} size="s" aria-pressed={mode === "day"} onClick={() => set_mode("day")}>{t("calendar.day")}</Button>
          <Button kind={mode === "week" ? "secondary" : "quiet"} size="s" aria-pressed={mode === "week"} onClick={() => set_mode("week")}>{t("calendar.week")}</Button>
        </div>
        <span className="spacer" />
        <Button kind="quiet" aria-label={t("calendar.previous")} title={t("calendar.previous")} onClick={() => set_anchor(step_anchor(mode, anchor, -1))}>‹</Button>
        <Button variant="secondary" onClick={() => set_anchor(new Date())}>{t("common.today")}</Button>
        <span className="calendar-nav__period" data-testid="calendar-period">{period_label}</span>
        <Button kind="quiet" icon="chevron-right" aria-label={t("calendar.next")} onClick={() => set_anchor(step_anchor(mode, anchor, 1))} />
        <Button onClick={() => { set_error(""); set_editor(editor_for(null)); }}>{t("calendar.new")}</Button>
      </div>
      <Field label={t("scope.label")} className="calendar-filter">
        <Select
          id="calendar-filter"
          value={filter}
          onChange={set_filter}
          options={[
            { value: "all", label: t("scope.all") },
            { value: "independent", label: t("scope.independent") },
            ...works.map((work) => ({ value: String(work.id), label: work.title })),
          ]}
        />
      </Field>
      {error && !editor && <p className="field-error" role="alert">{error}</p>}
      {mode === "week" && (
        <p className="hint">{t("calendar.appointmentsDeadlinesFollowUps")}</p>
      )}
      {shown.length === 0 ? (
        <EmptyState title={t("calendar.empty")} compact />
      ) : mode === "week" ? (
        <div className="calendar-week">
          {week_days(period.first).map((day) => {
            const inside = shown.filter((item) => touches(item, day.start, day.end));
            return (
              <section key={day.start} className="calendar-day" data-testid="calendar-day" data-day={date_text(day.start)}>
                <header>
                  <span>{day.date.toLocaleDateString(locale, { weekday: "short" })}</span>{" "}
                  <span>{day.date.toLocaleDateString(locale, { month: "numeric", day: "numeric" })}</span>
                </header>
                <div className="calendar-day__all">{inside.filter((item) => item.all_day).map((item) => card(item, false))}</div>
                <div className="calendar-day__timed">{inside.filter((item) => !item.all_day).map((item) => card(item, false))}</div>
              </section>
            );
          })}
        </div>
      ) : (
        <div className="calendar-list">{shown.map((item) => card(item, true))}</div>
      )}

      {editor && !confirm_delete && (
        <ItemEditor
          creating={!editor.event}
          title={editor.event ? t("common.edit") : t("calendar.new")}
          submit={editor.event ? t("common.save") : t("common.add")}
          saving={saving}
          error={error}
          onClose={() => set_editor(null)}
          onSave={() => void save()}
          lead={editor.event && <Button variant="danger" disabled={saving} onClick={() => set_confirm_delete(true)}>{t("common.delete")}</Button>}
          extra={editor.event && !is_clinical(works, editor.event.work_id) && <ClinicalLinkDisclosure entityKind="calendar" entityId={editor.event.id} />}
        >
            <TitleField label={t("calendar.titlePlaceholder")} placeholder={t("calendar.titlePlaceholder")} value={editor.title} onChange={(title) => set_editor({ ...editor, title })} />
            <ProjectSelector works={works} value={editor.work} id="calendar-work" onChange={(work) => set_editor({ ...editor, work })} />
            <EventKindSelect label={t("calendar.title")} value={editor.kind} onChange={(kind) => set_editor({ ...editor, kind })} />
            <Checkbox checked={editor.all_day} onChange={(all_day) => set_editor({ ...editor, all_day })} label={t("calendar.allDay")} />
            <Field label={t("calendar.start")}>
              {editor.all_day ? (
                <TextInput type="date" value={editor.start.slice(0, 10)} onChange={(value) => set_editor({ ...editor, start: `${value}T00:00` })} />
              ) : (
                <TextInput type="datetime-local" value={editor.start} onChange={(start) => set_editor({ ...editor, start })} />
              )}
            </Field>
            {!editor.all_day && (
              <TimeField label={t("calendar.endPlaceholder")} value={editor.end} onChange={(end) => set_editor({ ...editor, end })} />
            )}
            <Field label={t("calendar.location")}>
              <TextInput value={editor.location} onChange={(location) => set_editor({ ...editor, location })} />
            </Field>
            <NotesField label={t("calendar.notes")} value={editor.notes} onChange={(notes) => set_editor({ ...editor, notes })} />
                  </ItemEditor>
      )}

      {confirm_delete && editor?.event && (
        <Dialog
          open
          title={t("calendar.deleteEvent")}
          onClose={() => set_confirm_delete(false)}
          dismissible={!saving}
          footer={
            <>
              <Button variant="secondary" disabled={saving} onClick={() => set_confirm_delete(false)}>{t("common.cancel")}</Button>
              <Button variant="danger" loading={saving} onClick={() => void remove()}>{t("calendar.confirmDeletion")}</Button>
            </>
          }
        >
          <p className="record-preview__title">{editor.event.title}</p>
          <p>{full_time_text(editor.event.start_at)}</p>
          <p>{t("calendar.deletionCannotUndone")}</p>
        </Dialog>
      )}
    </div>
  );
}
