import { describe, expect, it } from "vitest";
import type { Task, Work } from "../../api/matters";
import { focus_tasks, scheduled_today } from "./agenda";

const task = (id: number, fields: Partial<Task>): Task => ({
  id, work_id: null, title: `t${id}`, status: "next", priority: "normal", due_at: null, scheduled_start: null,
  scheduled_end: null, notes: null, created_at: 1, updated_at: 1, completed_at: null, ...fields,
});

describe("next actions", () => {
  const works: Work[] = [{ id: 1, title: "a", status: "active" }, { id: 2, title: "p", status: "paused" }];
  it("keeps open tasks of active works or none, by first date, then high priority, then id", () => {
    const tasks = [
      task(1, { scheduled_start: 900 }),
      task(2, { due_at: 800 }),
      task(3, { scheduled_start: 950, due_at: 10 }),
      task(4, {}),
      task(5, { priority: "high" }),
      task(6, { status: "waiting", due_at: 1 }),
      task(7, { work_id: 2, due_at: 1 }),
      task(8, { work_id: 1, status: "doing" }),
    ];
    expect(focus_tasks(tasks, works).map((t) => t.id)).toEqual([2, 1, 3, 5, 4, 8]);
  });

  it("counts a slot in [midnight, next midnight) as today's", () => {
    const tasks = [task(1, { scheduled_start: 100 }), task(2, { scheduled_start: 199 }), task(3, { scheduled_start: 200 })];
    expect(scheduled_today(tasks, 100, 200).map((t) => t.id)).toEqual([1, 2]);
  });
});
