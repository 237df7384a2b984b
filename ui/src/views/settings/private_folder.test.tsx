// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { fake_backend } from "../../services/test_backend";
import { language, type Language } from "../../services/language";
import { BackupSection } from "./backup/BackupSection";
import { SyncSection } from "./sync/SyncSection";

afterEach(() => {
  cleanup();
  language.set("zh-CN");
});

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

// The back end's refusal of a folder that a Git repository covers, as it sends it.
const GIT_COVERED =
  "GIT_PRIVATE_FOLDER_REQUIRED：该目录被上级 Git 仓库覆盖。可点击“创建私有云盘子文件夹”，将备份和同步数据排除在 Git 提交之外。请勿强制添加私有目录。";
const FOLDER = "/home/me/repo/cloud";

const backup_status = {
  data_directory: "/data",
  cache_directory: "/cache",
  config: { directory: FOLDER, enabled: false, interval_minutes: 1440, keep_count: 7, owner: "" },
  state: { last_attempt: 0, last_success: 0, last_file: "", error: "", warning: "", files: [] },
  running: false,
  restore_pending: false,
  has_rollback: false,
};
const sync_status = {
  config: { directory: FOLDER, enabled: true, interval_minutes: 180, device_id: "d", dataset_id: "", generation: "", ai_primary: false },
  state: { phase: "idle", last_attempt: 0, last_success: 0, last_error: "", last_uploaded: 0, last_applied: 0, conflicts: 0 },
  running: false,
};

// Each section with the command that checks its folder, and the button that sends it.
const sections: [string, () => ReactElement, string, string, string][] = [
  ["backup", () => <BackupSection />, "save_backup_settings", "backup-save", "backup-private"],
  ["sync", () => <SyncSection />, "probe_sync_folder", "sync-check", "sync-private"],
];
const langs: [Language, string][] = [
  ["zh-CN", "创建私有云盘子文件夹"],
  ["en-US", "Create private cloud subfolder"],
];
const cases = sections.flatMap(([name, ...section]) => langs.map(([lang, label]) => [name, lang, ...section, label] as const));

describe("a folder inside a Git repository", () => {
  it.each(cases)("%s section offers the private subfolder, without the code, in %s", async (_name, lang, view, refusing, send, offer, label) => {
    language.set(lang);
    fake_backend((cmd) => {
      if (cmd === "backup_status") return backup_status;
      if (cmd === "sync_status") return sync_status;
      if (cmd === refusing) throw GIT_COVERED;
      return null;
    });
    render(view());
    await settle();
    expect(screen.queryByTestId(offer)).toBeNull();

    fireEvent.click(screen.getByTestId(send));
    await settle();
    expect(screen.getByTestId(offer).textContent).toBe(label);
    expect(document.body.textContent).not.toContain("GIT_PRIVATE");
  });
});
