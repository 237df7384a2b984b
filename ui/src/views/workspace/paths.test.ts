import { describe, expect, it } from "vitest";
import { display_path, document_status_label, size_text } from "./paths";

describe("workspace paths and sizes", () => {
  it.each([
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024 + 512 * 1024, "5.5 MB"],
  ])("size %i", (bytes, text) => expect(size_text(bytes)).toBe(text));

  it.each([
    ["\\\\?\\UNC\\server\\share", "\\\\server\\share"],
    ["\\\\?\\C:\\data", "C:\\data"],
    ["/home/a", "/home/a"],
  ])("display %s", (path, text) => expect(display_path(path)).toBe(text));

  it("labels unknown statuses", () => {
    expect(document_status_label("failed_encoding", "zh-CN")).toBe("文字编码无法识别");
    expect(document_status_label("weird", "en-US")).toBe("Reading status needs checking");
  });
});
