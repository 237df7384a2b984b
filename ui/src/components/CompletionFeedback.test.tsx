// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CompletionFeedback, FEEDBACK_MS } from "./CompletionFeedback";
import { latest_completion, type CompletionPlace } from "../services/completion";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  latest_completion.set(null);
});

const receipt = { id: "r1", entity_kind: "task" as const, entity_id: 1, title: "写周报", created_at: 1, undone_at: null };
const completed_at = (place: CompletionPlace, at = Date.now()) => latest_completion.set({ receipt, place, at });

describe("the completion line", () => {
  it("offers the completion for a short while, then leaves", async () => {
    vi.useFakeTimers();
    completed_at("plan");
    render(<CompletionFeedback place="plan" />);
    expect(screen.getByRole("status").textContent).toContain("写周报");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(FEEDBACK_MS + 100);
    });
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows only where the item was completed", () => {
    completed_at("works");
    render(<><CompletionFeedback place="today" /><CompletionFeedback place="waiting" /></>);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("is gone once its place is left, even when the user comes back at once", () => {
    completed_at("plan");
    const first = render(<CompletionFeedback place="plan" />);
    expect(screen.getByRole("status")).toBeTruthy();
    first.unmount();
    render(<CompletionFeedback place="plan" />);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows the list's error whatever the completion", () => {
    completed_at("waiting", 1);
    render(<CompletionFeedback place="waiting" error="sqlite error: busy" />);
    expect(screen.getByRole("alert").textContent).toBe("sqlite error: busy");
  });
});
