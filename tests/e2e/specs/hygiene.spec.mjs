import assert from "node:assert/strict";
import { test } from "node:test";
import { session } from "../session.mjs";
import { open_view } from "./helpers.mjs";

test("the page logged no console errors and carries no inline styles", async () => {
  const state = await session();
  const { page } = state;
  for (const view of ["today", "works", "settings"]) await open_view(page, view);
  assert.deepEqual(state.console_errors, []);
  assert.equal(await page.locator("[style]").count(), 0);
});

test("the content security policy blocks inline script", async () => {
  const { page } = await session();
  const outcome = await page.evaluate(
    () =>
      new Promise((resolve) => {
        document.addEventListener("securitypolicyviolation", (event) => resolve({ blocked: event.violatedDirective, ran: !!window.__inline_ran }), { once: true });
        const script = document.createElement("script");
        script.textContent = "window.__inline_ran = true";
        document.body.append(script);
        setTimeout(() => resolve({ blocked: null, ran: !!window.__inline_ran }), 1000);
      }),
  );
  assert.equal(outcome.ran, false);
  assert.match(outcome.blocked ?? "", /^script-src/);
});
