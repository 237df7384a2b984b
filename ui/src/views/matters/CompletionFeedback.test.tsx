// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CompletionFeedback, FEEDBACK_SECONDS } from "./CompletionFeedback";
import { latest_completion } from "./completion";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  latest_completion.set(null);
});

describe("the completion line", () => {
  it("offers the latest completion while it is recent, then leaves", async () => {
    vi.useFakeTimers();
    const now = new Date(2026, 11, 16, 9, 0).getTime();
    vi.setSystemTime(now);
    latest_completion.set({ id: "r1", entity_kind: "task", entity_id: 1, title: "写周报", created_at: now / 1000 - (FEEDBACK_SECONDS - 5), undone_at: null });
    render(<CompletionFeedback />);
    expect(screen.getByRole("status").textContent).toContain("写周报");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6000);
    });
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows the list's error whatever the age of the completion", () => {
    latest_completion.set({ id: "r2", entity_kind: "waiting", entity_id: 2, title: "等回复", created_at: 1, undone_at: null });
    render(<CompletionFeedback error="sqlite error: busy" />);
    expect(screen.getByRole("alert").textContent).toBe("sqlite error: busy");
  });
});
