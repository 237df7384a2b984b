// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { jobs, type Job } from "../../services/jobs";
import { fake_backend } from "../../services/test_backend";
import { TranslationView } from "./TranslationView";

afterEach(cleanup);

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

function job(id: number, command: string, fields: Partial<Job> = {}): Job {
  return { id, command, args: {}, status: "completed", result: null, error: null, created_at: id, finished_at: id, ...fields };
}

// Twelve newer jobs of another kind fill the task centre's page.
const others = Array.from({ length: 12 }, (_, i) => job(100 + i, "ask_workbench"));
const source = () => screen.getByTestId("translation-source") as HTMLTextAreaElement;
const result = () => screen.getByTestId("translation-result").textContent;

function program(last: Job | null, started?: Job) {
  return fake_backend((cmd, args) => {
    if (cmd === "list_ai_jobs") return args.command === "translate_text" ? (last ? [last] : []) : others;
    if (cmd === "start_ai_job" && started) return started;
    if (cmd === "get_ai_job") return jobs.get().find((entry) => entry.id === args.id) ?? started;
    return null;
  });
}

async function open_empty() {
  render(<TranslationView destination={{ view: "translation" }} />);
  await settle();
  fireEvent.click(screen.getByTestId("translation-clear"));
  cleanup();
}

beforeEach(() => jobs.set([]));

describe("the translation view", () => {
  it("restores the last translation when newer jobs of other kinds fill the shared list", async () => {
    program(job(7, "translate_text", { args: { input: "你好", style: "spoken" }, result: "Hi there" }));
    await open_empty();
    render(<TranslationView destination={{ view: "translation" }} />);
    await settle();
    expect(source().value).toBe("你好");
    expect(screen.getByTestId("translation-style-spoken").getAttribute("aria-pressed")).toBe("true");
    expect(result()).toBe("Hi there");
  });

  it("hides the earlier result while a translation runs, and shows the new one though the text changed since", async () => {
    const running = job(8, "translate_text", { args: { input: "早上好", style: "written" }, status: "running", finished_at: null });
    program(job(7, "translate_text", { args: { input: "你好", style: "written" }, result: "Hello" }), running);
    await open_empty();
    render(<TranslationView destination={{ view: "translation" }} />);
    await settle();
    expect(result()).toBe("Hello");

    fireEvent.change(source(), { target: { value: "早上好" } });
    fireEvent.click(screen.getByTestId("translation-translate"));
    await settle();
    expect(result()).toBe("正在翻译…");
    expect(screen.queryByTestId("translation-copy")).toBeNull();

    fireEvent.change(source(), { target: { value: "早上好，各位" } });
    act(() => jobs.update((list) => list.map((entry) => (entry.id === 8 ? { ...entry, status: "completed", result: "Good morning" } : entry))));
    await settle();
    expect(result()).toBe("Good morning");
    expect(source().value).toBe("早上好，各位");
  });

  it("finds the job it waits for by its id once it left the shared list", async () => {
    const running = job(9, "translate_text", { args: { input: "再见", style: "written" }, status: "running", finished_at: null });
    const calls = program(null, running);
    await open_empty();
    render(<TranslationView destination={{ view: "translation" }} />);
    await settle();
    fireEvent.change(source(), { target: { value: "再见" } });
    fireEvent.click(screen.getByTestId("translation-translate"));
    await settle();
    running.status = "completed";
    running.result = "Goodbye";
    act(() => jobs.set(others));
    await settle();
    expect(result()).toBe("Goodbye");
    expect(calls.some((c) => c.cmd === "get_ai_job" && c.args.id === 9)).toBe(true);
  });

  it("shows a failure of the text on screen with its retry, not the earlier text's translation", async () => {
    const failing = job(10, "translate_text", { args: { input: "会失败", style: "written" }, status: "running", finished_at: null });
    program(job(7, "translate_text", { args: { input: "你好", style: "written" }, result: "Hello" }), failing);
    await open_empty();
    render(<TranslationView destination={{ view: "translation" }} />);
    await settle();
    fireEvent.change(source(), { target: { value: "会失败" } });
    fireEvent.click(screen.getByTestId("translation-translate"));
    await settle();
    // Whether the list still holds it or the job is read by its id.
    Object.assign(failing, { status: "failed", error: "upstream 500" });
    act(() => jobs.update((list) => list.map((entry) => (entry.id === 10 ? { ...failing } : entry))));
    await settle();
    expect(result()).toBe("upstream 500重试");
    expect(screen.getByTestId("translation-status").textContent).toBe("这段原文没有译成");
    expect(screen.getByTestId("translation-error").textContent).toBe("upstream 500");
    expect(screen.getByTestId("translation-retry")).toBeTruthy();

    // A retry started in the task centre is followed to its end.
    act(() => jobs.update((list) => [job(11, "translate_text", { args: { input: "会失败", style: "written" }, status: "running", finished_at: null }), ...list]));
    await settle();
    expect(result()).toBe("正在翻译…");
    expect(screen.queryByTestId("translation-error")).toBeNull();
    act(() => jobs.update((list) => list.map((entry) => (entry.id === 11 ? { ...entry, status: "completed", result: "Will fail" } : entry))));
    await settle();
    expect(result()).toBe("Will fail");
    expect(screen.getByTestId("translation-status").textContent).toBe("译文已经生成");
  });

  it("ignores a newer request for another text", async () => {
    program(job(7, "translate_text", { args: { input: "你好", style: "written" }, result: "Hello" }));
    await open_empty();
    render(<TranslationView destination={{ view: "translation" }} />);
    await settle();
    act(() => jobs.update((list) => [job(12, "translate_text", { args: { input: "别的", style: "written" }, result: "Other" }), ...list]));
    await settle();
    expect(result()).toBe("Hello");
  });
});
