// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { fake_backend } from "../../services/test_backend";
import { WorksView } from "./WorksView";

afterEach(cleanup);

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

const work = (id: number, title: string) => ({ id, title, status: "active", category: null, archived_at: null, updated_at: 0, revision: 1 });
const detail_of = (w: ReturnType<typeof work>) => ({ work: w, latest_resume: null, resume_history: [], tasks: [], waiting: [], calendar: [], files: [], linked_inbox: [], recent_activity: [] });

describe("creating a project while another is open", () => {
  // Creating starts two list loads at once; whichever answers last, the new project is the one shown.
  // The whole view renders here, which is slow on a busy machine: hence the longer time limit.
  it.each(["first", "second"] as const)("selects the new project when the %s load answers last", async (late) => {
    const stored = [work(1, "旧项目")];
    const held: (() => void)[] = [];
    let created = false;
    let loads_after_create = 0;
    fake_backend((cmd, args) => {
      if (cmd === "list_works") {
        const reply = [...stored];
        if (!created) return reply;
        const mine = ++loads_after_create;
        const hold = (mine === 1) === (late === "first");
        return hold ? new Promise((resolve) => held.push(() => resolve(reply))) : reply;
      }
      if (cmd === "create_work") {
        const made = work(2, String(args.title));
        stored.unshift(made);
        created = true;
        return made;
      }
      if (cmd === "get_work_detail") return detail_of(stored.find((w) => w.id === args.id)!);
      return [];
    });
    const chosen: (number | undefined)[] = [];
    render(<WorksView destination={{ view: "works" }} onSelectWork={(id) => chosen.push(id)} />);
    await settle();
    expect(chosen.at(-1)).toBe(1);

    fireEvent.click(screen.getByTestId("work-new"));
    fireEvent.change(screen.getByTestId("work-dialog-title"), { target: { value: "新项目" } });
    fireEvent.click(screen.getByTestId("work-dialog-save"));
    await settle();
    expect(loads_after_create).toBe(2);
    for (const release of held) release();
    await settle();

    expect(chosen.at(-1)).toBe(2);
    const pressed = screen.getAllByTestId("work-item").filter((row) => row.querySelector('[aria-pressed="true"]'));
    expect(pressed.map((row) => row.textContent)).toEqual([expect.stringContaining("新项目")]);
  }, 15000);
});
