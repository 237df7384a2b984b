import { describe, expect, it } from "vitest";
import { feedback_line, phrase_confirms, type BackupStatus } from "./backup_rules";

const status = (over: Partial<BackupStatus["state"]>, pending = false): BackupStatus => ({
  data_directory: "/d",
  cache_directory: "/c",
  config: { directory: "", enabled: false, interval_minutes: 1440, keep_count: 7, owner: "o" },
  state: { last_attempt: 0, last_success: 0, last_file: "", error: "", warning: "", files: [], ...over },
  running: false,
  restore_pending: pending,
  has_rollback: false,
});

describe("backup section rules", () => {
  it("confirms only the trimmed phrase outside a composition", () => {
    for (const [typed, composing, ok] of [
      ["恢复备份", false, true],
      [" 恢复备份 ", false, true],
      ["恢复 备份", false, false],
      ["恢复备份", true, false],
      ["", false, false],
    ] as const) {
      expect(phrase_confirms(typed, composing)).toBe(ok);
    }
  });

  it("shows the first non-empty message, errors as errors", () => {
    expect(feedback_line("boom", "saved", status({ error: "e" }), "p", "zh-CN")).toEqual({ text: "boom", error: true });
    expect(feedback_line("", "saved", status({ error: "e" }), "p", "zh-CN")).toEqual({ text: "saved", error: false });
    expect(feedback_line("", "", status({ error: "e", warning: "w" }), "p", "zh-CN")).toEqual({ text: "e", error: true });
    expect(feedback_line("", "", status({ warning: "w" }), "p", "zh-CN")).toEqual({ text: "w", error: false });
    expect(feedback_line("", "", status({}, true), "pending", "zh-CN")).toEqual({ text: "pending", error: false });
    expect(feedback_line("", "", null, "p", "zh-CN")).toBeNull();
  });

  it("words a failed run by its code in either language", () => {
    const text = "备份操作失败：无法读取 ZIP 压缩包：文件或文件夹不存在";
    const failure = { code: "backup.archive_unreadable", params: { detail: "文件或文件夹不存在" }, text };
    const failed = status({ error: text, failure });
    expect(feedback_line("", "", failed, "p", "en-US")?.text)
      .toBe("The backup operation failed: could not read the ZIP archive: the file or folder does not exist");
    expect(feedback_line("", "", failed, "p", "zh-CN")?.text).toBe(text);
    // A state written before codes shows its text as before.
    expect(feedback_line("", "", status({ error: text }), "p", "en-US")?.text)
      .toBe("The backup operation failed: Could not read the ZIP archive: the file or folder does not exist");
  });
});
