import type { Task, Work } from "../../api/matters";

const ACTIVE_STATUSES = new Set(["next", "doing", "scheduled"]);

/** Next actions: open tasks without a work or of an active work; by first date (slot, else due), high priority, id. */
export function focus_tasks(tasks: readonly Task[], works: readonly Work[]): Task[] {
  const status_of = new Map(works.map((w) => [w.id, w.status]));
  const when = (task: Task) => task.scheduled_start ?? task.due_at ?? Number.POSITIVE_INFINITY;
  return tasks
    .filter((task) => ACTIVE_STATUSES.has(task.status) && (task.work_id === null || status_of.get(task.work_id) === "active"))
    .sort((a, b) => when(a) - when(b) || Number(b.priority === "high") - Number(a.priority === "high") || a.id - b.id);
}

/** Focus tasks with a slot in [day_start, day_end). */
export function scheduled_today(tasks: readonly Task[], day_start: number, day_end: number): Task[] {
  return tasks.filter((task) => task.scheduled_start !== null && task.scheduled_start >= day_start && task.scheduled_start < day_end);
}
