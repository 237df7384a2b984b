import assert from "node:assert/strict";
import { test } from "node:test";
import { session } from "../session.mjs";
import { VIEWS, expect_title, open_view, reset_frame, title } from "./helpers.mjs";

test("every sidebar entry opens its view, and back retraces them", async () => {
  const { page } = await session();
  await reset_frame(page);
  const order = [...VIEWS.slice(1), VIEWS[0]];
  for (const [view, label] of order) {
    await open_view(page, view);
    await expect_title(page, label);
    const current = page.locator('.sidebar [aria-current="page"]');
    assert.equal(await current.getAttribute("data-view"), view);
  }
  for (const [view, label] of [...order].reverse().slice(1)) {
    await page.getByRole("button", { name: "返回上一页" }).click();
    await page.getByTestId(`view-${view}`).waitFor();
    await expect_title(page, label);
  }
});

test("a click on the current entry renews the view and can be undone", async () => {
  const { page } = await session();
  await open_view(page, "settings");
  const before = await page.getByTestId("view-settings").elementHandle();
  await open_view(page, "settings");
  const after = await page.getByTestId("view-settings").elementHandle();
  assert.equal(await page.evaluate(([a, b]) => a === b, [before, after]), false);
  await page.getByRole("button", { name: "返回上一页" }).click();
  assert.equal(await title(page), "设置");
});

test("going back restores the scroll position of the content", async () => {
  const { page } = await session();
  await open_view(page, "settings");
  const content = page.getByTestId("content");
  await content.evaluate((el) => (el.scrollTop = 400));
  const stored = await content.evaluate((el) => el.scrollTop);
  assert.ok(stored > 100, `settings should scroll, got ${stored}`);
  await open_view(page, "calendar");
  assert.equal(await content.evaluate((el) => el.scrollTop), 0);
  await page.getByRole("button", { name: "返回上一页" }).click();
  await page.getByTestId("view-settings").waitFor();
  await page.waitForFunction((wanted) => document.querySelector("[data-testid=content]")?.scrollTop === wanted, stored);
});

test("views navigate through the window event, unknown targets change nothing", async () => {
  const { page } = await session();
  await open_view(page, "today");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("dashboard:navigate", { detail: "gadget" })));
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("dashboard:navigate", { detail: { view: "gadget" } })));
  assert.equal(await title(page), "今天");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("dashboard:navigate", { detail: "task" })));
  await page.getByTestId("view-matters").waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("dashboard:back")));
  await page.getByTestId("view-today").waitFor();
});
