import type { Task, WaitingItem } from "../../api/matters";
import { matches_project_filter, type ProjectFilterValue } from "../../components/project_scope";

export interface RowChoice {
  /** A focused record shows every loaded row. */
  focused: boolean;
  done_mode: boolean;
  /** "all" or one status (tasks only). */
  status?: string;
  project: ProjectFilterValue;
}

/** The task rows a list shows: by stage, then project; with status "all" by due time, undated last. */
export function task_rows(tasks: readonly Task[], choice: RowChoice): Task[] {
  const status = choice.status ?? "all";
  let rows = tasks.filter((task) => {
    if (choice.focused) return true;
    if (choice.done_mode || status === "done") return task.status === "done";
    return task.status !== "done";
  });
  rows = rows.filter((task) => matches_project_filter(choice.project, task.work_id));
  if (status !== "all") return rows;
  const due = (task: Task) => (task.due_at === null ? Number.POSITIVE_INFINITY : task.due_at);
  return rows
    .map((task, index) => ({ task, index }))
    .sort((a, b) => due(a.task) - due(b.task) || a.index - b.index)
    .map(({ task }) => task);
}

/** The waiting rows: by stage, then project; resolved items last, the command's order kept. */
export function waiting_rows(items: readonly WaitingItem[], choice: RowChoice): WaitingItem[] {
  const rows = items
    .filter((item) => {
      if (choice.focused) return true;
      return choice.done_mode ? item.status === "resolved" : item.status !== "resolved";
    })
    .filter((item) => matches_project_filter(choice.project, item.work_id));
  const resolved = (item: WaitingItem) => (item.status === "resolved" ? 1 : 0);
  return rows
    .map((item, index) => ({ item, index }))
    .sort((a, b) => resolved(a.item) - resolved(b.item) || a.index - b.index)
    .map(({ item }) => item);
}

/** Whole days since the start, never below 0. */
export function days_waiting(started_at: number, now: number): number {
  return Math.max(0, Math.floor((now - started_at) / 86400));
}

export function is_overdue(task: Task, now: number): boolean {
  return task.status !== "done" && task.due_at !== null && task.due_at < now;
}

export function needs_follow_up(item: WaitingItem, now: number): boolean {
  return item.status === "open" && item.follow_up_at !== null && item.follow_up_at <= now;
}
