// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { bump } from "../../services/refresh";
import { fake_backend } from "../../services/test_backend";
import { Agenda } from "./Agenda";
import { start_agenda_reads } from "./agenda_reads";

afterEach(cleanup);

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

const task = (id: number, title: string, due_at: number | null) => ({
  id, work_id: null, title, status: "next", priority: "normal", due_at, scheduled_start: null, scheduled_end: null,
  notes: null, created_at: 1, updated_at: 1, completed_at: null,
});

function program() {
  let round = 0;
  const calls = fake_backend((cmd) => {
    if (cmd === "get_today") round += 1;
    if (cmd === "get_today") return { continue_works: [], today_tasks: [], today_calendar: [], waiting_followups: [], inbox_pending: [] };
    if (cmd === "list_tasks") {
      return [{ id: round, work_id: null, title: `round ${round}`, status: "next", priority: "normal", due_at: null, scheduled_start: null, scheduled_end: null, notes: null, created_at: 1, updated_at: 1, completed_at: null }];
    }
    return [];
  });
  const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;
  return { calls, count };
}

describe("the dashboard's first reads", () => {
  it("are sent together before the agenda is drawn, and the agenda draws from them", async () => {
    const { calls, count } = program();
    void start_agenda_reads();
    expect(calls.map((c) => c.cmd)).toEqual(["get_today", "list_tasks", "list_works"]);
    render(<Agenda />);
    await settle();
    expect(screen.getByTestId("focus-task").textContent).toContain("round 1");
    expect([count("get_today"), count("list_tasks"), count("list_works")]).toEqual([1, 1, 1]);
  });

  it("are read again when data changed after they were sent", async () => {
    const { count } = program();
    void start_agenda_reads();
    bump("tasks");
    render(<Agenda />);
    await settle();
    expect(count("list_tasks")).toBe(2);
    expect(screen.getByTestId("focus-task").textContent).toContain("round 2");
  });

  it("draw the rows from the overview while the full task list is still on its way", async () => {
    let answer_tasks: (tasks: unknown) => void = () => {};
    fake_backend((cmd) => {
      if (cmd === "get_today") {
        return { continue_works: [], today_tasks: [task(1, "due today", 1)], today_calendar: [], waiting_followups: [], inbox_pending: [] };
      }
      if (cmd === "list_tasks") return new Promise((resolve) => (answer_tasks = resolve));
      return [];
    });
    render(<Agenda />);
    await settle();
    expect(screen.getAllByTestId("focus-task").map((row) => row.textContent)).toEqual([expect.stringContaining("due today")]);
    expect(screen.getByTestId("tile-tasks").textContent).toContain("—");
    answer_tasks([task(1, "due today", 1), task(2, "no date", null)]);
    await settle();
    expect(screen.getAllByTestId("focus-task").map((row) => row.textContent)).toEqual([
      expect.stringContaining("due today"), expect.stringContaining("no date"),
    ]);
    expect(screen.getByTestId("tile-tasks").textContent).toContain("2");
  });

  it("draw an overview that came before the agenda mounted in its first frame", async () => {
    fake_backend((cmd) =>
      cmd === "get_today"
        ? { continue_works: [], today_tasks: [task(1, "due today", 1)], today_calendar: [], waiting_followups: [], inbox_pending: [] }
        : [],
    );
    void start_agenda_reads();
    await settle();
    render(<Agenda />);
    expect(screen.getByTestId("focus-task").textContent).toContain("due today");
  });
});
