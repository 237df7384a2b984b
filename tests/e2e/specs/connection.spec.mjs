import assert from "node:assert/strict";
import { test } from "node:test";
import { bare_browser, session } from "../session.mjs";

// A page opened without the session cookie, as from a bookmark or after the program restarted.
test("a window without a session says so, in both languages, and stops knocking", async () => {
  const { origin } = await session();
  const browser = await bare_browser();
  try {
    const page = await browser.newPage();
    let attempts = 0;
    page.on("websocket", () => attempts++);
    await page.goto(`${origin}/index.html`);
    const state = page.getByTestId("not-connected");
    await state.waitFor();
    assert.match(await state.textContent(), /未连接.*启动 Qalo Desktop/s);
    assert.equal(await page.locator(".app-shell").count(), 0);
    await state.getByRole("button", { name: "English" }).click();
    assert.match(await state.textContent(), /not connected.*Start Qalo Desktop/s);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en-US");
    await page.waitForTimeout(3000);
    assert.equal(attempts, 1);
  } finally {
    await browser.close();
  }
});

// The launch link the program printed was already used by the first window.
test("a spent launch link opens the not-connected state", async () => {
  await session();
  const browser = await bare_browser();
  try {
    const page = await browser.newPage();
    await page.goto(process.env.QALO_E2E_URL);
    await page.getByTestId("not-connected").waitFor();
    assert.equal(await page.locator(".app-shell").count(), 0);
  } finally {
    await browser.close();
  }
});
