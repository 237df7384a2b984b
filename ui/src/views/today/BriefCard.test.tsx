// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { jobs, type Job } from "../../services/jobs";
import { date_text, seconds_of } from "../../services/local_time";
import { fake_backend } from "../../services/test_backend";
import { BriefCard } from "./BriefCard";

afterEach(cleanup);

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

describe("the brief card", () => {
  it("finds the job that wrote today's brief when newer jobs of other kinds fill the shared list", async () => {
    const today = date_text(seconds_of(new Date()));
    const content = "• 跟进伦理材料";
    const finished: Job = {
      id: 3, command: "generate_brief", args: { date: today }, status: "completed", error: null, created_at: 3, finished_at: 3,
      result: { content, warning: null, ai_used: true, source_preview: [{ type: "task", title: "伦理材料" }], brief: {} },
    };
    jobs.set(Array.from({ length: 12 }, (_, i) => ({ ...finished, id: 100 + i, command: "ask_workbench", args: {} })));
    fake_backend((cmd, args) => {
      if (cmd === "get_morning_brief") return { id: 1, brief_date: today, content, warning: null, ai_used: true };
      if (cmd === "list_ai_jobs") return args.command === "generate_brief" ? [finished] : jobs.get();
      return null;
    });
    render(<BriefCard />);
    await settle();
    fireEvent.click(screen.getByTestId("brief-toggle"));
    const sources = screen.getByTestId("brief-sources-toggle") as HTMLButtonElement;
    expect(sources.disabled).toBe(false);
    fireEvent.click(sources);
    expect(screen.getByTestId("brief-sources").textContent).toContain("伦理材料");
  });
});
