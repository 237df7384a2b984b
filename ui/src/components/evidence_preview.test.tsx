// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fake_backend } from "../services/test_backend";
import { EvidenceList } from "./EvidenceList";

afterEach(cleanup);

const HASH = "b".repeat(64);
const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
const pack = {
  sources: [{
    id: "kol_material:12", kind: "kol_material", title: "方案.txt", trust: "document_text",
    location: { available: true, entity_kind: "kol_material", entity_id: 12, expert_id: 3, material_id: 5, blob_hash: HASH, locator: "正文字符 3501–7000" },
  }],
};
const segments = [
  { id: 11, kind: "extracted_text", locator: "正文字符 1–3500", text: "开头 <b>窗口</b> 在这里也有" },
  { id: 12, kind: "extracted_text", locator: "正文字符 3501–7000", text: "方案写明：随访<b>窗口</b>定为\n十四天，请核对。" },
];

describe("the preview of a cited material", () => {
  it("opens at the cited segment with the quote marked as text", async () => {
    const calls = fake_backend(() => ({ material: { filename: "方案.txt", error: "" }, segments }));
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = vi.fn(function (this: Element) { scrolled.push(this); });
    render(<EvidenceList citations={[{ source_id: "kol_material:12", quote: "随访<b>窗口</b>定为 十四天" }]} pack={pack} />);
    fireEvent.click(screen.getByTestId("view-source-material"));
    await settle();

    expect(calls[0]).toEqual({ cmd: "get_kol_material_preview", args: { id: 5, segmentId: 12, expectedBlobHash: HASH } });
    const cited = screen.getByTestId("material-cited-segment");
    expect(cited.textContent).toContain("正文字符 3501–7000");
    const mark = cited.querySelector("mark")!;
    // The line break of the text is matched by the quote's blank; the markup stays text.
    expect(mark.textContent).toBe("随访<b>窗口</b>定为\n十四天");
    expect(mark.children.length).toBe(0);
    expect(document.querySelectorAll("mark, b")).toHaveLength(1);
    expect(scrolled).toEqual([mark]);
  });

  it("opens at the cited segment when its text no longer holds the quote, marking nothing", async () => {
    fake_backend(() => ({ material: { filename: "方案.txt", error: "" }, segments }));
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = vi.fn(function (this: Element) { scrolled.push(this); });
    render(<EvidenceList citations={[{ source_id: "kol_material:12", quote: "二十八天" }]} pack={pack} />);
    fireEvent.click(screen.getByTestId("view-source-material"));
    await settle();
    const cited = screen.getByTestId("material-cited-segment");
    expect(document.querySelectorAll("mark")).toHaveLength(0);
    expect(scrolled).toEqual([cited]);
  });
});
