import type { CalendarEvent, Task, WaitingItem } from "../../api/matters";
import { local_midnight, local_week_start, seconds_of } from "../../services/local_time";

export type CalendarMode = "week" | "day";

export interface CalendarItem extends CalendarEvent {
  completed: boolean;
  time_kind: "event" | "appointment" | "deadline" | "followup";
  task_id?: number;
  waiting_id?: number;
}

/** The period shown, [start, end) in Unix seconds, from local midnights (a day may have 23 or 25 hours). */
export function calendar_period(mode: CalendarMode, anchor: Date): { start: number; end: number; first: Date } {
  const first = mode === "day" ? local_midnight(anchor) : local_week_start(anchor);
  return { start: seconds_of(first), end: seconds_of(local_midnight(first, mode === "day" ? 1 : 7)), first };
}

/** The anchor one period back (-1) or forward (1). */
export function step_anchor(mode: CalendarMode, anchor: Date, direction: -1 | 1): Date {
  const days = mode === "day" ? 1 : 7;
  return new Date(anchor.getFullYear(), anchor.getMonth(), anchor.getDate() + direction * days, anchor.getHours(), anchor.getMinutes());
}

const usable = (value: number | null | undefined): value is number => typeof value === "number" && Number.isFinite(value) && value > 0;

/** Starts before `end` and ends (start plus a second when open) after `start`. */
export function touches(item: { start_at: number; end_at: number | null }, start: number, end: number): boolean {
  return item.start_at < end && (item.end_at ?? item.start_at + 1) > start;
}

function derived(base: Task | WaitingItem, fields: Partial<CalendarItem> & Pick<CalendarItem, "id" | "start_at" | "time_kind" | "kind">): CalendarItem {
  return {
    work_id: base.work_id, title: base.title, notes: base.notes, location: null, created_at: base.created_at,
    updated_at: base.updated_at, end_at: null, all_day: true, completed: false, ...fields,
  };
}

/** The events, then the times that tasks and waiting items carry inside the period. */
export function calendar_items(events: readonly CalendarEvent[], tasks: readonly Task[], waiting: readonly WaitingItem[], start: number, end: number): CalendarItem[] {
  const items: CalendarItem[] = events.map((event) => ({ ...event, completed: false, time_kind: "event" }));
  for (const task of tasks) {
    const done = task.status === "done";
    if (usable(task.scheduled_start) && touches({ start_at: task.scheduled_start, end_at: task.scheduled_end }, start, end)) {
      items.push(derived(task, {
        id: -3 * task.id, start_at: task.scheduled_start, end_at: task.scheduled_end, all_day: false, kind: "work_block",
        time_kind: "appointment", completed: done, task_id: task.id,
      }));
    }
    if (usable(task.due_at) && task.due_at !== task.scheduled_start && task.due_at >= start && task.due_at < end) {
      items.push(derived(task, { id: -(3 * task.id + 1), start_at: task.due_at, kind: "deadline", time_kind: "deadline", completed: done, task_id: task.id }));
    }
  }
  for (const item of waiting) {
    if (usable(item.follow_up_at) && item.follow_up_at >= start && item.follow_up_at < end) {
      items.push(derived(item, {
        id: -(3 * item.id + 2), start_at: item.follow_up_at, kind: "other", time_kind: "followup",
        completed: item.status === "resolved", waiting_id: item.id,
      }));
    }
  }
  return items;
}

/** Sorted by start; equal starts keep their loaded order. */
export function by_start(items: readonly CalendarItem[]): CalendarItem[] {
  return items.map((item, index) => ({ item, index })).sort((a, b) => a.item.start_at - b.item.start_at || a.index - b.index).map(({ item }) => item);
}

/** The seven local days of a week, each [start, end) from its own midnights. */
export function week_days(first: Date): { date: Date; start: number; end: number }[] {
  return Array.from({ length: 7 }, (_, i) => {
    const date = local_midnight(first, i);
    return { date, start: seconds_of(date), end: seconds_of(local_midnight(first, i + 1)) };
  });
}

/** The span an all-day event saved on a date covers: its local midnight to the next one. */
export function all_day_span(date_seconds: number): { start: number; end: number } {
  const day = local_midnight(new Date(date_seconds * 1000));
  return { start: seconds_of(day), end: seconds_of(local_midnight(day, 1)) };
}
