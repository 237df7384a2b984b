// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { fake_backend } from "../../../services/test_backend";
import { language, type Language } from "../../../services/language";
import { SavedAnswerPanel } from "./RunPanels";

afterEach(() => {
  cleanup();
  language.set("zh-CN");
});

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

// What needs checking in a saved answer is the back end's text, read in the page's language.
describe("the saved answer's notes", () => {
  it.each([
    ["zh-CN", "回答已保留，以下内容需要核对：回答使用了非结构化格式，尚无法自动识别建议字段"],
    ["en-US", "The answer was kept; this needs checking: the answer is not structured, so its suggestion fields cannot be recognized"],
  ] as [Language, string][])("in %s", async (lang, shown) => {
    language.set(lang);
    fake_backend((cmd) =>
      cmd === "get_analysis_output"
        ? {
            run_id: 7,
            raw_output: "今天没有什么需要整理的。",
            warnings_json: JSON.stringify(["回答已保留，以下内容需要核对：回答使用了非结构化格式，尚无法自动识别建议字段"]),
            created_at: 1,
            status: "kept",
          }
        : null,
    );
    render(<SavedAnswerPanel runId={7} refreshKey={0} />);
    await settle();
    expect(screen.getByTestId("analysis-warnings").textContent).toBe(shown);
  });
});
