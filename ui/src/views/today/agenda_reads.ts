import { list_tasks, type Task, type TodayOverview, type Work } from "../../api/matters";
import { get_today } from "../../api/today";
import { list_works } from "../../api/works";
import { local_day_bounds } from "../../services/local_time";
import { counters } from "../../services/refresh";

export interface AgendaLists {
  tasks: Task[];
  works: Work[];
}

/** The overview comes first and the agenda draws from it; the full lists refine it when they come. */
export interface AgendaReads {
  day: { start: number; end: number };
  today: Promise<TodayOverview>;
  lists: Promise<AgendaLists>;
}

/** The agenda's three reads, sent together; the day's bounds are taken as they are sent. */
export function read_agenda(): AgendaReads {
  const day = local_day_bounds(new Date());
  const today = get_today(day.start, day.end);
  const lists = Promise.all([
    list_tasks({ status: null, workId: null }),
    list_works(),
  ]).then(([tasks, works]) => ({ tasks, works }));
  return { day, today, lists };
}

interface EarlyReads {
  reads: AgendaReads;
  revision: number;
  overview?: TodayOverview;
}

let early: EarlyReads | null = null;

/**
 * The page opens on the dashboard: its reads go out with the first call, before anything is
 * drawn, so the program answers them ahead of the calls the frame makes as it mounts.
 */
export function start_agenda_reads(): AgendaReads {
  if (!early) {
    const started: EarlyReads = { reads: read_agenda(), revision: counters.get().global };
    // Nobody may be left to take them (a refused session); their failure is then nobody's.
    started.reads.today.then((overview) => (started.overview = overview), () => {});
    started.reads.lists.catch(() => {});
    early = started;
  }
  return early.reads;
}

/** The early overview when it has come and no data changed since it was sent: the first frame draws it. */
export function early_overview(): { day: AgendaReads["day"]; today: TodayOverview } | null {
  if (!early?.overview || early.revision !== counters.get().global) return null;
  return { day: early.reads.day, today: early.overview };
}

/** The early reads once, while no data changed since they were sent; fresh reads otherwise. */
export function agenda_reads(): AgendaReads {
  const taken = early;
  early = null;
  return taken && taken.revision === counters.get().global ? taken.reads : read_agenda();
}
