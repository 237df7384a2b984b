import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { run_command } from "./commands";
import { language } from "./i18n";
import { reused_run_notice } from "./analysis_notice";
import { announce_job, jobs, poll_jobs, set_own_notice, was_noticed, type Job } from "./jobs";
import { counters } from "./refresh";
import { fake_backend } from "./test_backend";
import { toast, toast_text } from "./toast";

// As the page sets it up.
set_own_notice(reused_run_notice);

let next_id = 1000;
const fresh_id = () => ++next_id;

function job(id: number, status: string, extra: Partial<Job> = {}): Job {
  return { id, command: "translate_text", args: {}, status, result: null, error: null, created_at: 1, ...extra };
}

beforeEach(() => {
  vi.useFakeTimers();
  jobs.set([]);
  toast.set(null);
  language.set("zh-CN");
});

afterEach(() => {
  vi.useRealTimers();
});

describe("job runner", () => {
  it("polls every 900 ms until the job ends and resolves with its result", async () => {
    const id = fresh_id();
    let polls = 0;
    const calls = fake_backend((cmd) => {
      if (cmd === "start_ai_job") return job(id, "running");
      if (cmd === "get_ai_job") return ++polls < 3 ? job(id, "running") : job(id, "completed", { result: { text: "ok" } });
      throw new Error(`unexpected ${cmd}`);
    });
    const before = counters.get();
    const done = run_command("translate_text", { text: "hi" });
    await vi.advanceTimersByTimeAsync(899);
    expect(calls.filter((c) => c.cmd === "get_ai_job")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.filter((c) => c.cmd === "get_ai_job")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1800);
    await expect(done).resolves.toEqual({ text: "ok" });
    expect(calls[0]).toEqual({ cmd: "start_ai_job", args: { request: { command: "translate_text", args: { text: "hi" } } } });
    expect(jobs.get()[0]?.status).toBe("completed");
    const after = counters.get();
    for (const area of ["analysis", "proposals", "brief", "works", "global"] as const) expect(after[area]).toBe(before[area] + 1);
    expect(toast.get()?.kind).toBe("success");
  });

  it.each([
    ["failed without an error", job(0, "failed"), "后台任务未完成"],
    ["interrupted with its error", job(0, "interrupted", { error: "程序已退出" }), "程序已退出"],
  ])("fails a job %s", async (_name, ended, message) => {
    const id = fresh_id();
    fake_backend(() => ({ ...ended, id }));
    await expect(run_command("ask_workbench", {})).rejects.toThrow(message);
    expect(toast.get()?.kind).toBe("error");
  });

  it("passes the rejection of start_ai_job on as an error", async () => {
    fake_backend(() => {
      throw "数据库未初始化";
    });
    await expect(run_command("generate_brief", {})).rejects.toThrow("数据库未初始化");
  });

  it("makes a plain call for every other command", async () => {
    const calls = fake_backend(() => [1, 2]);
    await expect(run_command("list_works", { status: null })).resolves.toEqual([1, 2]);
    expect(calls.map((c) => c.cmd)).toEqual(["list_works"]);
  });
});

describe("job notices", () => {
  it("announce a job once, whoever sees its end first", async () => {
    const id = fresh_id();
    let status = "running";
    fake_backend((cmd) => {
      if (cmd === "start_ai_job") return job(id, "running");
      if (cmd === "get_ai_job") return job(id, status);
      if (cmd === "list_ai_jobs") return [job(id, status)];
      return null;
    });
    const running = run_command("translate_text", {});
    await poll_jobs();
    status = "completed";
    await poll_jobs();
    expect(was_noticed(id)).toBe(true);
    const first = toast.get();
    await vi.advanceTimersByTimeAsync(900);
    await running;
    expect(toast.get()).toBe(first);
  });

  it("announce two jobs ended between polls and bump the counters once", async () => {
    const a = fresh_id();
    const b = fresh_id();
    let list = [job(b, "running"), job(a, "running")];
    fake_backend(() => list);
    await poll_jobs();
    const before = counters.get().analysis;
    list = [job(b, "completed"), job(a, "failed")];
    await poll_jobs();
    expect(was_noticed(a) && was_noticed(b)).toBe(true);
    expect(toast.get()?.kind).toBe("error");
    expect(counters.get().analysis).toBe(before + 1);
  });

  it("do not bump anything when nothing ended", async () => {
    const id = fresh_id();
    fake_backend(() => [job(id, "running")]);
    await poll_jobs();
    const before = counters.get();
    await poll_jobs();
    expect(counters.get()).toEqual(before);
  });

  it("leave the list untouched by an answer equal to it, and keep unchanged records when one changes", async () => {
    const a = fresh_id();
    const b = fresh_id();
    // Each answer is a fresh copy, as a reply off the wire is.
    let answer = () => [job(b, "running"), job(a, "completed", { result: { text: "ok" } })];
    const calls = fake_backend(() => answer());
    await poll_jobs();
    const first = jobs.get();
    let changes = 0;
    const stop = jobs.subscribe(() => changes++);
    await poll_jobs();
    expect(changes).toBe(0);
    expect(jobs.get()).toBe(first);
    answer = () => [job(b, "running", { error: "slow" }), job(a, "completed", { result: { text: "ok" } })];
    await poll_jobs();
    stop();
    expect(changes).toBe(1);
    expect(jobs.get()[0]).not.toBe(first[0]);
    expect(jobs.get()[1]).toBe(first[1]);
    expect(calls.at(-1)).toEqual({ cmd: "list_ai_jobs", args: { limit: 12 } });
  });

  it("carry a running job's progress and take each new one", async () => {
    const id = fresh_id();
    let progress: unknown = { stage: "reading", file: "a.pdf", index: 1, total: 2, extra: true };
    fake_backend(() => [{ ...job(id, "running"), progress }]);
    await poll_jobs();
    expect(jobs.get()[0]?.progress).toEqual({ stage: "reading", file: "a.pdf", index: 1, total: 2 });
    progress = { stage: "reading", file: "b.pdf", index: 2, total: 2 };
    await poll_jobs();
    expect(jobs.get()[0]?.progress).toEqual(progress);
    progress = "not a line";
    await poll_jobs();
    expect(jobs.get()[0]?.progress).toBeUndefined();
  });

  it("keep a job ended while an older list was on its way", async () => {
    const id = fresh_id();
    let answer: (value: unknown) => void = () => {};
    fake_backend(() => new Promise((resolve) => (answer = resolve)));
    jobs.set([job(id, "running")]);
    const poll = poll_jobs();
    jobs.set([job(id, "failed", { error: "boom" })]);
    answer([job(id, "running")]);
    await poll;
    expect(jobs.get().map((j) => j.status)).toEqual(["failed"]);
  });

  it("skip a poll while one is running", async () => {
    let answer: (value: unknown) => void = () => {};
    const calls = fake_backend(() => new Promise((resolve) => (answer = resolve)));
    const first = poll_jobs();
    await poll_jobs();
    answer([]);
    await first;
    expect(calls).toHaveLength(1);
  });

  it("leave the list as it was when a poll fails", async () => {
    jobs.set([job(fresh_id(), "running")]);
    const kept = jobs.get();
    fake_backend(() => {
      throw "数据库未初始化";
    });
    await expect(poll_jobs()).rejects.toBe("数据库未初始化");
    expect(jobs.get()).toBe(kept);
  });

  it("show a reused analysis run's summary instead of the generic notice", async () => {
    const id = fresh_id();
    fake_backend(() => [{ id: 41, status: "completed" }, { id: 42, status: "reused", summary: "等待您确认上轮建议" }]);
    await announce_job(job(id, "completed", { command: "run_analysis_now", result: 42 }));
    expect(toast.get()).toMatchObject({ kind: "info", message: "等待您确认上轮建议" });
    language.set("en-US");
    await announce_job(job(fresh_id(), "completed", { command: "organize_inbox_item", result: 42 }));
    expect(toast.get()?.message).toBe("Waiting for your decisions or progress. No new opinions were added.");
  });

  it("tell of a completed job with notes to review, in the language the page shows meanwhile", async () => {
    await announce_job(job(fresh_id(), "completed", { error: "部分来源无法读取" }));
    expect(toast.get()?.kind).toBe("info");
    expect(toast_text(toast.get()!.message)).toBe("回答已保留，有内容待核对。请从“后台任务”打开查看。");
    language.set("en-US");
    expect(toast_text(toast.get()!.message)).toBe("Answer saved. Open Background tasks to review the notes.");
  });

  it("forget the oldest of more than 200 noticed jobs", async () => {
    fake_backend(() => []);
    const first = fresh_id();
    await announce_job(job(first, "failed"));
    for (let i = 0; i < 200; i++) await announce_job(job(fresh_id(), "failed"));
    expect(was_noticed(first)).toBe(false);
    expect(was_noticed(first + 1)).toBe(true);
  });

  it("ignore running jobs", async () => {
    const id = fresh_id();
    await announce_job(job(id, "running"));
    expect(was_noticed(id)).toBe(false);
    expect(toast.get()).toBeNull();
  });
});
