import { run_command } from "../services/commands";
import type { CalendarEvent } from "./matters";

export interface EventFields {
  workId: number | null;
  title: string;
  startAt: number;
  endAt: number | null;
  allDay: boolean;
  kind: string;
  location: string | null;
  notes: string | null;
}

export const list_calendar_events = (start: number, end: number) =>
  run_command("list_calendar_events", { start, end }) as Promise<CalendarEvent[]>;
export const create_calendar_event = (fields: EventFields) => run_command("create_calendar_event", { ...fields }) as Promise<CalendarEvent>;
export const update_calendar_event = (id: number, fields: EventFields) =>
  run_command("update_calendar_event", { id, ...fields }) as Promise<CalendarEvent>;
export const delete_calendar_event = (id: number) => run_command("delete_calendar_event", { id }) as Promise<null>;
