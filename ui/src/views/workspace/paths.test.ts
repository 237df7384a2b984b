import { describe, expect, it } from "vitest";
import { display_path, document_status_label, focus_directory, focused_file, size_text } from "./paths";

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
    expect(document_status_label("empty", "en-US")).toBe("No text");
    expect(document_status_label("weird", "en-US")).toBe("Reading status needs checking");
  });

  const dirs = [
    { id: 1, root_path: "/data/研究" },
    { id: 2, root_path: "/data/研究/子项目/" },
    { id: 3, root_path: "\\\\?\\C:\\Work" },
  ];
  it.each([
    [{ filePath: "/data/研究/子项目/a.txt" }, 2],     // the deeper of two nested roots
    [{ filePath: "/data/研究/b/a.txt" }, 1],
    [{ filePath: "/data/研究2/a.txt" }, null],      // a prefix of a name is not a parent
    [{ filePath: "c:\\work\\Plan.docx" }, 3],     // case and separators do not count
    [{ workspaceId: 3, filePath: "/data/研究/a" }, 3],
    [{ workspaceId: 9 }, null],
    [{}, null],
  ])("directory of %j", (focus, id) => expect(focus_directory(dirs, focus)?.id ?? null).toBe(id));

  it("walks down to the focused file in the root's own separators", () => {
    expect(focused_file("/data/研究", "研究", { filePath: "/data/研究//资料/二级/note.md" })).toEqual({
      path: "/data/研究/资料/二级/note.md",
      trail: [{ name: "研究", path: "/data/研究" }, { name: "资料", path: "/data/研究/资料" }, { name: "二级", path: "/data/研究/资料/二级" }],
    });
    expect(focused_file("C:\\Work\\", "Work", { relativePath: "a/b.txt" })?.path).toBe("C:\\Work\\a\\b.txt");
    expect(focused_file("/r", "r", { relativePath: "计划.txt" })).toEqual({ path: "/r/计划.txt", trail: [{ name: "r", path: "/r" }] });
    expect(focused_file("/r", "r", {})).toBeUndefined();
    for (const bad of ["../etc/passwd", "a/./b", "C:x", "a\\..\\b"]) expect(focused_file("/r", "r", { relativePath: bad })).toBeNull();
  });
});
