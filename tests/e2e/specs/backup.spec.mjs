import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { session } from "../session.mjs";
import { open_view, reset_frame } from "./helpers.mjs";

test("a backup made from Settings is listed and previews as a restore", async () => {
  const { page } = await session();
  await reset_frame(page);
  await open_view(page, "settings");
  const section = page.getByTestId("backup-section");
  await section.waitFor();
  const data_dir = page.getByTestId("backup-data-dir");
  await page.waitForFunction(() => {
    const text = document.querySelector("[data-testid=backup-data-dir]")?.textContent;
    return !!text && text !== "—";
  });
  // Beside the data directory, inside the isolated test folder.
  const folder = join(dirname(dirname(await data_dir.textContent())), "backups");
  mkdirSync(folder, { recursive: true });

  assert.equal(await page.getByTestId("backup-now").isDisabled(), true);
  await section.getByText("备份设置 · 位置、周期与保留份数").click();
  await page.getByTestId("backup-folder").fill(folder);
  await page.getByTestId("backup-save").click();
  await section.getByText("备份设置已保存").waitFor();

  await page.waitForFunction(() => !document.querySelector("[data-testid=backup-now]")?.disabled);
  await page.getByTestId("backup-now").click();
  await section.getByText("备份已保存并校验；云端同步请查看云盘客户端。").waitFor({ timeout: 60000 });
  const last = page.getByTestId("backup-last").locator("code");
  await last.waitFor();
  const archive = await last.textContent();
  assert.match(archive, /qalo-backup-\d+-[0-9a-f-]{36}\.qalobackup$/);

  await page.getByTestId("restore-file").fill(archive);
  await page.getByTestId("restore-preview").click();
  const dialog = page.getByRole("dialog", { name: "确认恢复工作台数据" });
  await dialog.waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId("restore-manifest").textContent(), /Qalo Desktop 0\.3\.24 · 1 个数据文件/);
  assert.equal(await page.getByTestId("restore-confirm").isDisabled(), true);
  await page.getByTestId("restore-phrase").fill("恢复备份 ");
  assert.equal(await page.getByTestId("restore-confirm").isDisabled(), false);
  await dialog.getByRole("button", { name: "取消" }).last().click();
  await dialog.waitFor({ state: "hidden" });
  // Esc closes it too and gives the focus back to the button that opened it.
  await page.getByTestId("restore-preview").click();
  await dialog.waitFor({ timeout: 60000 });
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "restore-phrase");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "restore-preview");
});

test("storage usage shows and a cleanup runs after its preview", async () => {
  const { page } = await session();
  await reset_frame(page);
  await open_view(page, "settings");
  const section = page.getByTestId("storage-section");
  await page.getByTestId("storage-usage").waitFor();
  // Earlier specs leave digests in the cache, so only the form of the figures is fixed.
  assert.match(await page.getByTestId("storage-cache-total").textContent(), /^\d+(\.\d)? (B|KB|MB|GB)$/);
  await page.getByTestId("storage-preview").click();
  await page.getByTestId("storage-plan-summary").waitFor();
  assert.match(await page.getByTestId("storage-plan-summary").textContent(), /^预计释放 \d+(\.\d)? (B|KB|MB|GB)，共 \d+ 项$/);
  await page.getByTestId("storage-confirm").click();
  await section.getByText(/^清理完成：删除 \d+，跳过 \d+，失败 0$/).waitFor();
  assert.equal(await page.getByTestId("storage-plan").count(), 0);
});
