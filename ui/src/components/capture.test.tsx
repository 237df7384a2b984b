// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { drafts } from "../services/capture";
import { toast, toast_text } from "../services/toast";
import { fake_backend } from "../services/test_backend";
import { CaptureBox } from "./CaptureBox";

afterEach(() => {
  cleanup();
  drafts.clear();
  toast.set(null);
});

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
const box = () => screen.getByRole("textbox") as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(box(), { target: { value: text } });

describe("the capture box", () => {
  it("renders again only when its text empties or gets its first letter, and keeps every key as the draft", () => {
    fake_backend(() => null);
    let renders = 0;
    render(
      <Profiler id="box" onRender={() => renders++}>
        <CaptureBox context={{}} />
      </Profiler>,
    );
    const steps: [string, number][] = [["a", 1], ["ab", 0], ["ab ", 0], ["abc", 0], ["", 1], [" ", 1], ["  x", 1]];
    for (const [text, more] of steps) {
      const before = renders;
      type(text);
      expect([text, renders - before]).toEqual([text, more]);
      expect(drafts.get("independent:note:new") ?? "").toBe(text);
    }
  });

  it("saves what was typed, empties itself, and shows a draft again when it comes back", async () => {
    const calls = fake_backend((cmd) => (cmd === "capture_work_note" ? { id: 9 } : null));
    const first = render(<CaptureBox context={{}} />);
    type("  收到反馈  ");
    fireEvent.click(screen.getByRole("button", { name: "记下" }));
    await settle();
    expect(calls.find((c) => c.cmd === "capture_work_note")?.args.content).toBe("收到反馈");
    expect(box().value).toBe("");

    type("还没写完");
    first.unmount();
    render(<CaptureBox context={{}} />);
    expect(box().value).toBe("还没写完");
  });

  const failures: [string, (cmd: string) => unknown, RegExp, string][] = [
    ["the note is not saved", (cmd) => { if (cmd === "capture_work_note") throw new Error("磁盘已满"); return null; }, /保存失败：磁盘已满/, "error"],
    ["organizing cannot start", (cmd) => { if (cmd === "start_ai_job") throw new Error("尚未配置模型"); return { id: 5 }; }, /未能交给秘书整理：尚未配置模型/, "info"],
  ];
  it.each(failures)("tells in a toast when %s after 记下并整理", async (_case, answer, text, kind) => {
    fake_backend(answer);
    render(<CaptureBox context={{}} />);
    type("收到反馈");
    fireEvent.click(screen.getByRole("button", { name: "记下并整理" }));
    await settle();
    expect(toast_text(toast.get()!.message)).toMatch(text);
    expect(toast.get()?.kind).toBe(kind);
  });
});
