import type { Task, TodayOverview, Work } from "../../api/matters";
import { run_command } from "../../services/commands";
import { local_day_bounds } from "../../services/local_time";
import { counters } from "../../services/refresh";

export interface AgendaData {
  day: { start: number; end: number };
  today: TodayOverview;
  tasks: Task[];
  works: Work[];
}

/** The agenda's three reads, sent together; the day's bounds are taken as they are sent. */
export function read_agenda(): Promise<AgendaData> {
  const day = local_day_bounds(new Date());
  return Promise.all([
    run_command("get_today", { dayStart: day.start, dayEnd: day.end }),
    run_command("list_tasks", { status: null, workId: null }),
    run_command("list_works", { status: null }),
  ]).then(([today, tasks, works]) => ({ day, today: today as TodayOverview, tasks: tasks as Task[], works: works as Work[] }));
}

let early: { reads: Promise<AgendaData>; revision: number } | null = null;

/**
 * The page opens on the dashboard: its reads go out with the first call, before anything is
 * drawn, so the program answers them ahead of the calls the frame makes as it mounts.
 */
export function start_agenda_reads(): Promise<AgendaData> {
  early ??= { reads: read_agenda(), revision: counters.get().global };
  // Nobody may be left to take them (a refused session); their failure is then nobody's.
  early.reads.catch(() => {});
  return early.reads;
}

/** The early reads once, while no data changed since they were sent; fresh reads otherwise. */
export function agenda_reads(): Promise<AgendaData> {
  const taken = early;
  early = null;
  return taken && taken.revision === counters.get().global ? taken.reads : read_agenda();
}
