// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { AiProposal } from "../../api/confirmation";
import { counters } from "../../services/refresh";
import { fake_backend } from "../../services/test_backend";
import { useReviewNotes } from "./use_proposal_editor";
import { useReviewDialog } from "./use_review_dialog";
import { useReviewFilters } from "./use_review_filters";
import { useReviewSnapshots } from "./use_review_snapshots";

function proposal(id: number, extra: Partial<AiProposal> = {}): AiProposal {
  return {
    id, analysis_run_id: 7, kind: "task", suggested_kind: "task", operation: "update", target_id: 3, work_id: null,
    suggested_work_id: null, workspace_id: null, title: `提议 ${id}`, payload_json: "{}", reason: "", source_refs_json: "[]",
    confidence: null, user_edited: false, status: "pending", created_at: 1, updated_at: 2, decided_at: null, deferred_at: null,
    applied_kind: null, applied_id: null, ...extra,
  };
}

describe("review filters", () => {
  it("open on the focused proposal and the run asked for", () => {
    const { result } = renderHook(() => useReviewFilters(12, 5));
    expect([result.current.status, result.current.run_filter, result.current.selected_id]).toEqual(["pending", "5", 12]);
  });

  it.each([
    ["a status", (f: ReturnType<typeof useReviewFilters>) => f.choose_status("confirmed"), ["confirmed", "5"]],
    ["a run", (f: ReturnType<typeof useReviewFilters>) => f.choose_run("9"), ["pending", "9"]],
    ["a tab, which also shows every run", (f: ReturnType<typeof useReviewFilters>) => f.pick_tab("deferred"), ["deferred", "all"]],
  ])("let go of the open proposal on choosing %s", (_name, choose, [status, run]) => {
    const { result } = renderHook(() => useReviewFilters(12, 5));
    act(() => choose(result.current));
    expect([result.current.status, result.current.run_filter, result.current.selected_id]).toEqual([status, run, null]);
  });

  it("tick and untick proposals of the group", () => {
    const { result } = renderHook(() => useReviewFilters());
    act(() => {
      result.current.tick(1, true);
      result.current.tick(2, true);
      result.current.tick(1, false);
      result.current.tick(3, true);
    });
    act(() => result.current.untick(3));
    expect([...result.current.group]).toEqual([2]);
  });
});

describe("review notes", () => {
  it("keep a note per proposal, trimmed when read for a decision, until forgotten", () => {
    const { result } = renderHook(() => useReviewNotes());
    act(() => {
      result.current.write(1, "  时间写错了 ");
      result.current.write(2, "   ");
    });
    expect(result.current.text_of(1)).toBe("  时间写错了 ");
    expect([result.current.note_of(proposal(1)), result.current.note_of(proposal(2))]).toEqual(["时间写错了", null]);
    act(() => result.current.forget(1));
    expect([result.current.text_of(1), result.current.text_of(2)]).toEqual(["", "   "]);
  });
});

describe("review dialog", () => {
  const busy: boolean[] = [];
  const unticked: number[] = [];
  const dialog = () => renderHook(() => useReviewDialog((value) => busy.push(value), (id) => unticked.push(id)));

  it.each([
    ["delete", "delete_ai_proposal"],
    ["resolve", "resolve_ai_proposal"],
  ] as const)("%s on confirmation, then close, untick it and tell the views", async (kind, command) => {
    const calls = fake_backend(() => proposal(4));
    const { result } = dialog();
    act(() => result.current.ask(kind, proposal(4)));
    expect(result.current.dialog).toMatchObject({ kind, error: "" });
    const before = counters.get().proposals;
    busy.length = 0;
    unticked.length = 0;
    await act(() => result.current.finish());
    expect(calls).toEqual([{ cmd: command, args: { id: 4, expectedUpdatedAt: 2 } }]);
    expect([result.current.dialog, unticked, busy]).toEqual([null, [4], [true, false]]);
    expect(counters.get().proposals).toBe(before + 1);
  });

  it("stay open with the refusal when the back end refuses", async () => {
    fake_backend(() => {
      throw "建议已被修改，请刷新";
    });
    const { result } = dialog();
    act(() => result.current.ask("delete", proposal(4)));
    unticked.length = 0;
    await act(() => result.current.finish());
    expect(result.current.dialog).toMatchObject({ kind: "delete", error: "建议已被修改，请刷新" });
    expect(unticked).toEqual([]);
  });
});

describe("review snapshots", () => {
  it("read the record a pending update targets, and hold its token only while it targets that record", async () => {
    const calls = fake_backend((_cmd, args) => ({ token: `t${String(args.id)}`, record: { id: 3 } }));
    const { result, rerender } = renderHook(({ current }) => useReviewSnapshots(current), { initialProps: { current: proposal(1) as AiProposal | null } });
    await waitFor(() => expect(result.current.loaded_token(proposal(1))).toBe("t1"));
    expect(calls.map((call) => call.cmd)).toEqual(["get_proposal_current_record"]);
    expect(result.current.loaded_token(proposal(1, { target_id: 8 }))).toBeNull();
    rerender({ current: proposal(1, { target_id: 8 }) });
    await waitFor(() => expect(calls).toHaveLength(2));
  });

  it.each([
    ["a new record", proposal(1, { operation: "create" })],
    ["a decided update", proposal(1, { status: "confirmed" })],
    ["an update without a target", proposal(1, { target_id: null })],
  ])("read nothing for %s", async (_name, current) => {
    const calls = fake_backend(() => null);
    renderHook(() => useReviewSnapshots(current));
    await act(() => Promise.resolve());
    expect(calls).toEqual([]);
  });

  it("keep the failure to read as the snapshot's error", async () => {
    fake_backend(() => {
      throw "记录已删除";
    });
    const { result } = renderHook(() => useReviewSnapshots(proposal(1)));
    await waitFor(() => expect(result.current.snapshots[1]?.error).toBe("记录已删除"));
    expect(result.current.loaded_token(proposal(1))).toBeNull();
  });
});
