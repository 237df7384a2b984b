// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { bump } from "../../services/refresh";
import { fake_backend } from "../../services/test_backend";
import { Agenda } from "./Agenda";
import { start_agenda_reads } from "./agenda_reads";

afterEach(cleanup);

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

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
});
