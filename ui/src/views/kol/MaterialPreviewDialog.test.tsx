// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { fake_backend } from "../../services/test_backend";
import { language, type Language } from "../../services/language";
import { MaterialPreviewDialog } from "./MaterialPreviewDialog";

afterEach(() => {
  cleanup();
  language.set("zh-CN");
});

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

// A material's note is worded by the code stored beside it; a note without one (a peer's, or one
// from before notes had codes) is read from its text.
describe("a material's note", () => {
  const model = "模型解读，需回到原资料核对；未验证页码定位。Page 3 is missing";
  const unread = "暂不支持在本地读取 .heic 文件的正文。尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。";
  const coded_model = { code: "materials.note_model_reading", params: { detail: "Page 3 is missing" }, text: model };
  const coded_unread = {
    code: "materials.unread_model_unavailable",
    params: { detail: "暂不支持在本地读取 .heic 文件的正文", cause: "materials.model_not_chosen" },
    text: unread,
  };
  const truncated = "长文已截取可用范围，未覆盖全部内容。";
  it.each([
    ["en-US", model, coded_model, "Model interpretation; check it against the original material. Page locations are not verified. Page 3 is missing"],
    ["zh-CN", model, coded_model, model],
    ["en-US", unread, coded_unread,
      "Reading the text of .heic files locally is not supported yet. No expert analysis model is chosen yet; choose one under “Settings › AI task routing” and read again."],
    ["zh-CN", unread, coded_unread, unread],
    ["en-US", truncated, undefined, "The long text was cut to the usable range and does not cover everything."],
    ["zh-CN", truncated, undefined, truncated],
    // A code the page does not know yet falls back to the text.
    ["en-US", truncated, { code: "materials.note_from_a_newer_build", params: {}, text: truncated },
      "The long text was cut to the usable range and does not cover everything."],
  ] as [Language, string, unknown, string][])("in %s: %s", async (lang, error, failure, shown) => {
    language.set(lang);
    const material = { id: 5, filename: "a.pdf", status: "partial", error, ...(failure ? { failure } : {}) };
    fake_backend((cmd) => (cmd === "get_kol_material_preview" ? { material, segments: [] } : null));
    render(<MaterialPreviewDialog material={material} onClose={() => {}} onSaved={() => {}} />);
    await settle();
    expect(screen.getByTestId("material-preview-note").textContent).toBe(shown);
  });
});
