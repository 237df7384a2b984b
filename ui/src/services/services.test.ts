import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { context_key, drafts, quick_capture_context, settle_draft, store_draft } from "./capture";
import { error_text } from "./call";
import { bump, counters } from "./refresh";
import { dismiss_toast, show_toast, toast } from "./toast";

describe("error_text", () => {
  const cases: [string, unknown, string][] = [
    ["an error's message", new Error("boom"), "boom"],
    ["an error without message", new Error(""), "{}"],
    ["a text", "migration error: 名称不能为空", "migration error: 名称不能为空"],
    ["a blank text", "   ", "Unknown error"],
    ["an object's message", { message: "m", error: "e" }, "m"],
    ["an object's error", { message: "", error: "e" }, "e"],
    ["an object's reason", { reason: "r" }, "r"],
    ["another object", { code: 7 }, '{"code":7}'],
    ["null", null, "Unknown error"],
    ["undefined", undefined, "Unknown error"],
    ["a number", 42, "42"],
  ];
  it.each(cases)("gives %s", (_name, failure, expected) => {
    expect(error_text(failure)).toBe(expected);
  });
});

describe("bump", () => {
  it("raises the named areas and global once", () => {
    const before = counters.get();
    bump("works");
    expect(counters.get().works).toBe(before.works + 1);
    expect(counters.get().global).toBe(before.global + 1);
    expect(counters.get().tasks).toBe(before.tasks);
    bump("global", "inbox");
    expect(counters.get().global).toBe(before.global + 2);
    bump();
    expect(counters.get().global).toBe(before.global + 3);
    expect(counters.get().works).toBe(before.works + 1);
  });
});

describe("toast", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows one at a time; the first one's timer leaves the second alone", () => {
    show_toast("first", "info", 1000);
    vi.advanceTimersByTime(500);
    const second = show_toast("second", "error", 1000);
    expect(toast.get()).toMatchObject({ id: second, message: "second", kind: "error" });
    vi.advanceTimersByTime(600);
    expect(toast.get()?.message).toBe("second");
    vi.advanceTimersByTime(400);
    expect(toast.get()).toBeNull();
  });

  it("stays without a duration until dismissed", () => {
    const id = show_toast("kept", "success", 0);
    vi.advanceTimersByTime(60_000);
    expect(toast.get()?.id).toBe(id);
    dismiss_toast(id - 1);
    expect(toast.get()?.id).toBe(id);
    dismiss_toast(id);
    expect(toast.get()).toBeNull();
  });

  it("lasts 4,500 ms as info by default", () => {
    show_toast("default");
    expect(toast.get()?.kind).toBe("info");
    vi.advanceTimersByTime(4499);
    expect(toast.get()).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(toast.get()).toBeNull();
  });
});

describe("capture drafts", () => {
  it("key a context by work, kind and id", () => {
    expect(context_key({})).toBe("independent:note:new");
    expect(context_key({ workId: 4, entityKind: "task", entityId: 9 })).toBe("4:task:9");
    expect(context_key({ workId: 4, entityKind: "work" })).toBe("4:work:new");
  });

  it("capture on a project with the work as its record, so the context is complete", () => {
    expect(quick_capture_context(5)).toEqual({ workId: 5, entityKind: "work", entityId: 5 });
    expect(context_key(quick_capture_context(5))).toBe("5:work:5");
    expect(quick_capture_context(undefined)).toEqual({});
  });

  it("keep newer typing when a save settles", () => {
    store_draft("k", "first");
    settle_draft("k", "first");
    expect(drafts.has("k")).toBe(false);
    store_draft("k", "newer");
    settle_draft("k", "first");
    expect(drafts.get("k")).toBe("newer");
    store_draft("k", "first and then more");
    settle_draft("k", "first");
    expect(drafts.get("k")).toBe("and then more");
    store_draft("k", "");
    expect(drafts.has("k")).toBe(false);
  });
});
