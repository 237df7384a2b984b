import { describe, expect, it } from "vitest";
import { fake_backend } from "./test_backend";
import { toast, toast_text } from "./toast";
import { indexing, poll_indexing } from "./workspace_indexing";

describe("the running indexes in the task centre", () => {
  it("follow a folder's count while it runs and say once that it is done", async () => {
    let running: unknown[] = [{ workspace_id: 3, name: "资料", progress: null }];
    fake_backend(() => running);
    await poll_indexing();
    expect(indexing.get()).toEqual([{ workspace_id: 3, name: "资料", progress: null, running: true }]);
    running = [{ workspace_id: 3, name: "资料", progress: { done: 400, total: 2800 } }];
    await poll_indexing();
    expect(indexing.get()[0]!.progress).toEqual({ done: 400, total: 2800 });

    running = [];
    await poll_indexing();
    expect(indexing.get()).toEqual([{ workspace_id: 3, name: "资料", progress: { done: 400, total: 2800 }, running: false }]);
    expect(toast_text(toast.get()!.message)).toBe("“资料”的文档索引已完成");
    toast.set(null);
    await poll_indexing();
    expect(toast.get()).toBeNull();
    expect(indexing.get()).toHaveLength(1);
  });
});
