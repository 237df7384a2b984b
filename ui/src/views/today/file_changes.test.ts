import { describe, expect, it } from "vitest";
import { change_label, file_name } from "./file_changes";

describe("the directory changes on the Today page", () => {
  it("names a change by the file's own name, whichever separator the path uses", () => {
    const cases: [string, string][] = [
      ["/home/u/资料/计划.txt", "计划.txt"],
      ["C:\\Users\\u\\资料\\note.md", "note.md"],
      ["计划.txt", "计划.txt"],
      ["/home/u/资料/", "/home/u/资料/"],
    ];
    for (const [path, name] of cases) expect(file_name(path)).toBe(name);
  });

  it("labels each kind of change in both languages, and an unknown kind as a change", () => {
    expect(["file.created", "file.modified", "file.deleted", "file.renamed", "file.changed"].map((t) => change_label(t, "zh-CN")))
      .toEqual(["新建", "修改", "删除", "重命名", "文件变化"]);
    expect(change_label("file.deleted", "en-US")).toBe("Deleted");
  });
});
