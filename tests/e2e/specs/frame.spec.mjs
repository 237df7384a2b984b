import assert from "node:assert/strict";
import { test } from "node:test";
import { session } from "../session.mjs";
import { VIEWS, title } from "./helpers.mjs";

test("the frame opens on the dashboard in Chinese", async () => {
  const { page } = await session();
  assert.equal(await title(page), "今天");
  assert.equal(await page.title(), "Qalo 工作台");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
  const nav = page.getByRole("navigation", { name: "主导航" });
  assert.equal(await nav.locator(".nav-item").count(), VIEWS.length);
  assert.equal(await nav.locator('[aria-current="page"]').getAttribute("data-view"), "today");
  assert.equal(await nav.locator(".brand__text span").textContent(), "Qalo 工作台");
  assert.equal(await page.locator(".topbar__back").count(), 0);
  // The dashboard has its own capture box instead of the top bar's.
  assert.equal(await page.locator(".topbar__capture").count(), 0);
  assert.equal(await page.locator(".quick-capture--prominent").count(), 1);
});

test("the brand image and the icon are served", async () => {
  const { page } = await session();
  const loaded = await page.evaluate(() => {
    const img = document.querySelector(".brand img");
    return img instanceof HTMLImageElement && img.complete && img.naturalWidth > 0;
  });
  assert.ok(loaded);
  const icon = await page.request.get(new URL("/favicon.png", page.url()).toString());
  assert.equal(icon.status(), 200);
});
