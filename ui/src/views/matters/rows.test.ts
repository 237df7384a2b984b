import { describe, expect, it } from "vitest";
import type { Task, WaitingItem } from "../../api/matters";
import { days_waiting, is_overdue, needs_follow_up, task_rows, waiting_rows } from "./rows";

const task = (id: number, fields: Partial<Task>): Task => ({
  id, work_id: null, title: `t${id}`, status: "next", priority: "normal", due_at: null, scheduled_start: null,
  scheduled_end: null, notes: null, created_at: 1, updated_at: 1, completed_at: null, ...fields,
});
const waiting = (id: number, fields: Partial<WaitingItem>): WaitingItem => ({
  id, work_id: null, title: `w${id}`, waiting_for: "", started_at: 1, follow_up_at: null, status: "open", notes: null,
  created_at: 1, updated_at: 1, resolved_at: null, ...fields,
});

describe("task rows", () => {
  const tasks = [task(1, {}), task(2, { due_at: 900 }), task(3, { due_at: 100, work_id: 7 }), task(4, { status: "done", due_at: 50 }), task(5, { due_at: 100 })];
  const cases: [string, Parameters<typeof task_rows>[1], number[]][] = [
    ["open, by due time, undated last", { focused: false, done_mode: false, status: "all", project: "all" }, [3, 5, 2, 1]],
    ["done mode", { focused: false, done_mode: true, project: "all" }, [4]],
    ["one status keeps the command's order", { focused: false, done_mode: false, status: "next", project: "all" }, [1, 2, 3, 5]],
    ["one work", { focused: false, done_mode: false, status: "all", project: "7" }, [3]],
    ["independent", { focused: false, done_mode: false, status: "all", project: "independent" }, [5, 2, 1]],
    ["a focused record shows all", { focused: true, done_mode: false, status: "all", project: "all" }, [4, 3, 5, 2, 1]],
  ];
  it.each(cases)("%s", (_name, choice, ids) => {
    expect(task_rows(tasks, choice).map((t) => t.id)).toEqual(ids);
  });

  it("marks overdue only what is open and past due", () => {
    expect(is_overdue(task(1, { due_at: 940 }), 1000)).toBe(true);
    expect(is_overdue(task(1, { due_at: 940, status: "done" }), 1000)).toBe(false);
    expect(is_overdue(task(1, { due_at: 1000 }), 1000)).toBe(false);
  });
});

describe("waiting rows", () => {
  it("shows open items, resolved ones only in done mode", () => {
    const items = [waiting(1, { status: "resolved" }), waiting(2, {}), waiting(3, {})];
    expect(waiting_rows(items, { focused: false, done_mode: false, project: "all" }).map((w) => w.id)).toEqual([2, 3]);
    expect(waiting_rows(items, { focused: false, done_mode: true, project: "all" }).map((w) => w.id)).toEqual([1]);
    expect(waiting_rows(items, { focused: true, done_mode: false, project: "all" }).map((w) => w.id)).toEqual([2, 3, 1]);
  });

  it("counts whole days and follow-ups due now", () => {
    expect(days_waiting(0, 36 * 3600)).toBe(1);
    expect(days_waiting(5000, 100)).toBe(0);
    expect(needs_follow_up(waiting(1, { follow_up_at: 100 }), 100)).toBe(true);
    expect(needs_follow_up(waiting(1, { follow_up_at: 100, status: "resolved" }), 100)).toBe(false);
  });
});
