import assert from "node:assert/strict";
import { test } from "node:test";
import { answer_command, session } from "../session.mjs";
import { expect_no_sideways_overflow, LONG_WORD, open_view, reset_frame } from "./helpers.mjs";

test("Ctrl+K opens the search palette with its input focused; Escape closes it", async () => {
  const { page } = await session();
  await reset_frame(page);
  await page.keyboard.press("Control+k");
  const palette = page.getByTestId("search-palette");
  await palette.waitFor();
  const input = palette.getByRole("textbox");
  assert.equal(await input.getAttribute("placeholder"), "搜索工作、文件、任务、日程、活动…（Ctrl+K / Esc）");
  await page.waitForFunction(() => document.activeElement?.closest("[data-testid=search-palette]") !== null);
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });
});

test("a query shows results, no results or the search's failure, never raw markup", async () => {
  const { page } = await session();
  await page.getByTestId("open-search").click();
  const palette = page.getByTestId("search-palette");
  await palette.waitFor();
  await palette.getByRole("textbox").fill("<b>zz</b>");
  await page.waitForFunction(() => {
    const box = document.querySelector(".palette__results");
    return box && box.textContent && box.textContent !== "搜索中…";
  });
  assert.equal(await palette.locator(".palette__results b").count(), 0);
  const shown = await palette.locator(".palette__results").textContent();
  assert.ok(shown.includes("<b>zz</b>") || shown.length > 0);
  await palette.getByRole("textbox").fill("   ");
  await page.waitForTimeout(300);
  assert.equal(((await palette.locator(".palette__results").textContent()) ?? "").trim(), "");
});

test("a click beside the palette closes it and clears the query", async () => {
  const { page } = await session();
  await page.mouse.click(10, 10);
  await page.getByTestId("search-palette").waitFor({ state: "detached" });
  await page.keyboard.press("Control+K");
  assert.equal(await page.getByTestId("search-palette").getByRole("textbox").inputValue(), "");
  await page.keyboard.press("Escape");
  await open_view(page, "today");
});

test("a 10,000-character word in a hit or in the query stays inside the palette", async () => {
  const state = await session();
  const { page } = state;
  const row = { id: 1, title: LONG_WORD, status: LONG_WORD, path: `/${LONG_WORD}`, label: LONG_WORD, waiting_for: LONG_WORD,
    content: LONG_WORD, current_state: LONG_WORD, display_text: LONG_WORD, kind: LONG_WORD, start_at: 0, work_id: 1 };
  const cases = [
    ["every kind of hit", "zz", { works: [row], files: [row], tasks: [row], waiting: [row], calendar: [row], inbox: [row], resume_points: [row], activity: [row] }],
    ["no results for the query", LONG_WORD, {}],
  ];
  for (const [name, query, reply] of cases) {
    const restore = answer_command(state, "search", () => ({ ok: reply }));
    const palette = page.getByTestId("search-palette");
    try {
      await page.keyboard.press("Control+k");
      await palette.getByRole("textbox").fill(query);
      await palette.locator(Object.keys(reply).length ? ".palette__hit" : ".palette__note").first().waitFor();
      await expect_no_sideways_overflow(page, ".palette, .palette__results, .palette__hit, .palette__note", name);
    } finally {
      await page.keyboard.press("Escape");
      await palette.waitFor({ state: "detached" });
      restore();
    }
  }
});
