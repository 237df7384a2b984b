import { describe, expect, it } from "vitest";
import { badge_of, feedback_of, offered_modes, value_text, type SyncStatus } from "./sync_rules";

function status(phase: string, running = false, last_error = ""): SyncStatus {
  return {
    config: { directory: "", enabled: true, interval_minutes: 180, device_id: "d", dataset_id: "", generation: "", ai_primary: true },
    state: { phase, last_attempt: 0, last_success: 0, last_error, last_uploaded: 0, last_applied: 0, conflicts: 0 },
    running,
  };
}

describe("sync rules", () => {
  it("derives the badge from the status", () => {
    const cases: [SyncStatus | null, string][] = [
      [null, "loading"],
      [status("idle", true), "running"],
      [status("running"), "running"],
      [status("connected"), "connected"],
      [status("idle"), "connected"],
      [status("failed"), "failed"],
      [status("disconnected"), "disconnected"],
      [status(""), "disconnected"],
    ];
    for (const [given, badge] of cases) expect(badge_of(given)).toBe(badge);
  });

  it("offers directions by probe kind and never join_existing", () => {
    expect(offered_modes("empty")).toEqual(["initialize_from_local"]);
    expect(offered_modes("unrelated")).toEqual(["initialize_from_local"]);
    expect(offered_modes("existing")).toEqual(["use_folder", "replace_with_local"]);
    expect(offered_modes("incomplete")).toEqual([]);
  });

  it("shows conflict values as text", () => {
    expect(value_text(null, "空")).toBe("空");
    expect(value_text("plain", "空")).toBe("plain");
    expect(value_text({ a: [1, 2] }, "空")).toBe('{"a":[1,2]}');
    expect(value_text(0, "空")).toBe("0");
  });

  it("styles a notice as an error while a stored error stands", () => {
    expect(feedback_of("", "saved", status("failed", false, "boom"), "zh-CN")).toEqual({ text: "saved", error: true });
    expect(feedback_of("", "saved", status("idle"), "zh-CN")).toEqual({ text: "saved", error: false });
    expect(feedback_of("", "", status("failed", false, "boom"), "zh-CN")).toEqual({ text: "boom", error: true });
    expect(feedback_of("", "", status("idle"), "zh-CN")).toBeNull();
  });

  it("words a stored failure in the page's language, by its text where the catalogue lacks its code", () => {
    const failed = status("failed", false, "请先连接同步文件夹");
    failed.state.last_failure = { code: "SYNC_UNKNOWN", params: {}, text: failed.state.last_error };
    expect(feedback_of("", "", failed, "en-US")).toEqual({ text: "Connect a sync folder first", error: true });
    expect(feedback_of("", "", failed, "zh-CN")).toEqual({ text: "请先连接同步文件夹", error: true });
  });
});
