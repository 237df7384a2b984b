import assert from "node:assert/strict";
import { test } from "node:test";
import { join } from "node:path";
import { artifacts_dir, session } from "../session.mjs";
import { expect_title, open_view, reset_frame, root_attribute } from "./helpers.mjs";

test("language, scale and theme apply at once and survive a reload", async () => {
  const { page } = await session();
  await reset_frame(page);
  await page.getByTestId("toggle-language").click();
  await expect_title(page, "Today");
  assert.equal(await page.title(), "Qalo Workbench");
  assert.equal(await root_attribute(page, "lang"), "en-US");
  await open_view(page, "settings");
  await page.getByTestId("theme-sage").click();
  await page.getByTestId("scale-large").click();
  assert.equal(await root_attribute(page, "data-theme"), "sage");
  assert.equal(await root_attribute(page, "data-font-size"), "large");
  // Saving runs in the background; give it a moment before reloading.
  await page.waitForTimeout(500);
  await page.reload();
  await page.getByTestId("view-today").waitFor();
  await expect_title(page, "Today");
  await page.waitForFunction(() => document.documentElement.dataset.theme === "sage");
  assert.equal(await root_attribute(page, "data-font-size"), "large");
  assert.equal(await root_attribute(page, "lang"), "en-US");
  const nav = page.getByRole("navigation", { name: "Primary navigation" });
  assert.equal(await nav.locator('[data-view="settings"]').textContent(), "Settings");
});

test("screenshots of the dashboard frame in both languages", async () => {
  const { page } = await session();
  await open_view(page, "settings");
  await page.getByTestId("theme-mist").click();
  await page.getByTestId("scale-standard").click();
  await open_view(page, "today");
  const dir = artifacts_dir();
  const english = join(dir, "dashboard-en-US.png");
  await page.screenshot({ path: english });
  await reset_frame(page);
  await expect_title(page, "今天");
  const chinese = join(dir, "dashboard-zh-CN.png");
  await page.screenshot({ path: chinese });
  console.log(`# screenshots: ${chinese} ${english}`);
});
