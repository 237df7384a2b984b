// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { jobs, poll_jobs, type Job } from "../../services/jobs";
import { fake_backend } from "../../services/test_backend";
import { InboxSection } from "./InboxSection";

afterEach(cleanup);

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

function job(id: number, command: string, status: string, args: Record<string, unknown> = {}): Job {
  return { id, command, args, status, result: null, error: null, created_at: 1, finished_at: status === "running" ? null : 2 };
}

describe("the inbox and the task centre's poll", () => {
  it("renders nothing again for a poll answer equal to the last, nor for jobs it does not show", async () => {
    jobs.set([]);
    let answer: Job[] = [job(1, "translate_text", "completed"), job(2, "organize_inbox_item", "completed", { inboxId: 5 })];
    fake_backend((cmd) => {
      if (cmd === "list_inbox") return [5, 6, 7].map((id) => ({ id, content: `note ${id}`, created_at: 1, processed_at: null, converted_to_type: null, converted_to_id: null }));
      if (cmd === "list_ai_jobs") return structuredClone(answer);
      return [];
    });
    let renders = 0;
    render(
      <Profiler id="inbox" onRender={() => renders++}>
        <InboxSection />
      </Profiler>,
    );
    await act(() => poll_jobs());
    await settle();
    const drawn = renders;
    expect(drawn).toBeGreaterThan(0);

    await act(() => poll_jobs());
    await act(() => poll_jobs());
    expect(renders).toBe(drawn);

    // A job of another kind came and went: the list changes, the inbox does not.
    answer = [job(3, "translate_text", "completed"), ...answer];
    await act(() => poll_jobs());
    expect(jobs.get()).toHaveLength(3);
    expect(renders).toBe(drawn);

    // Organizing one of its notes is news to the inbox.
    answer = [job(4, "organize_inbox_item", "running", { inboxId: 6 }), ...answer];
    await act(() => poll_jobs());
    expect(renders).toBeGreaterThan(drawn);
  });
});
