import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { answer_command, session } from "../session.mjs";
import { open_view, reset_frame } from "./helpers.mjs";

test("a folder connected from Settings syncs, and a conflict is resolved there", async () => {
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  await open_view(page, "settings");
  const section = page.getByTestId("sync-section");
  await section.waitFor();
  await page.waitForFunction(() => {
    const text = document.querySelector("[data-testid=backup-data-dir]")?.textContent;
    return !!text && text !== "—";
  });
  // Inside the isolated test folder, beside the data directory; one unrelated file in it.
  const folder = join(dirname(dirname(await page.getByTestId("backup-data-dir").textContent())), "cloud-sync");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "notes.txt"), "x");

  assert.equal(await page.getByTestId("sync-now").isDisabled(), true);
  assert.match(await page.getByTestId("sync-plain-text").textContent(), /API Key、本机路径、缓存和源工作文件不会进入同步文件夹/);
  await page.getByTestId("sync-folder").fill(`  ${folder}  `);
  await page.getByTestId("sync-check").click();
  const dialog = page.getByRole("dialog", { name: "连接同步文件夹" });
  await dialog.waitFor();
  assert.equal(await page.getByTestId("sync-probe-text").textContent(),
    "文件夹中已有 1 个其他项目。工作台只会创建并管理自己的 QaloDesktop.sync 子目录。");
  assert.equal(await page.getByTestId("sync-mode-use_folder").count(), 0);
  await page.getByTestId("sync-mode-initialize_from_local").click();
  await dialog.waitFor({ state: "hidden", timeout: 60000 });
  await section.getByText("同步文件夹已连接，第一份数据已经写入或读取。").waitFor();
  await section.getByText("已连接；等待下一次同步").waitFor();
  assert.equal(await page.getByTestId("sync-folder").inputValue(), folder);
  await section.getByText("本机负责周期简报和报告，手动分析在所有设备都可使用。").waitFor();

  await page.waitForFunction(() => !document.querySelector("[data-testid=sync-now]")?.disabled);
  await page.getByTestId("sync-now").click();
  await section.getByText("已完成本次文件夹数据交换").waitFor({ timeout: 60000 });
  assert.notEqual(await page.getByTestId("sync-last-success").textContent(), "尚未同步");

  // Another device's edit of the same field, as the status and the list would report it.
  let resolved = null;
  const conflict = {
    id: "c-1", table_name: "tasks", row_key: "1", field: "title",
    local_value: null, remote_value: { text: "remote" }, created_at: 1_700_000_000,
  };
  const real = {
    config: { directory: folder, enabled: true, interval_minutes: 180, device_id: "d", dataset_id: "ds", generation: "g", ai_primary: true },
    state: { phase: "idle", last_attempt: 1, last_success: 1, last_error: "", last_uploaded: 1, last_applied: 3, conflicts: 1 },
    running: false,
  };
  const restore = [
    answer_command(state, "sync_status", () => ({ ok: { ...real, state: { ...real.state, conflicts: resolved ? 0 : 1 } } })),
    answer_command(state, "list_sync_conflicts", () => ({ ok: resolved ? [] : [conflict] })),
    answer_command(state, "resolve_sync_conflict", (args) => {
      resolved = args;
      return { ok: null };
    }),
  ];
  try {
    const block = page.getByTestId("sync-conflicts");
    await block.waitFor({ timeout: 10000 });
    assert.match(await block.locator("summary").textContent(), /需要选择的冲突 · 1/);
    assert.equal(await page.getByTestId("sync-keep-local").textContent(), "保留本机: 空");
    assert.equal(await page.getByTestId("sync-use-remote").getAttribute("title"), '{"text":"remote"}');
    await page.getByTestId("sync-keep-local").click();
    await section.getByText("冲突选择已保存，将在下次同步传播到其他设备。").waitFor();
    assert.deepEqual(resolved, { id: "c-1", choice: "local" });
    await block.waitFor({ state: "hidden" });
  } finally {
    for (const undo of restore) undo();
  }
});
