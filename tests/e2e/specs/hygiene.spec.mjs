import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { artifacts_dir, session } from "../session.mjs";
import { VIEWS, open_view, reset_frame, set_language } from "./helpers.mjs";

test("the page logged no console errors and carries no inline styles", async () => {
  const state = await session();
  const { page } = state;
  for (const view of ["today", "works", "settings"]) await open_view(page, view);
  assert.deepEqual(state.console_errors, []);
  // Radix's layers set and restore the body's pointer events through the style object, which the policy
  // allows; what counts is that nothing carries a style of its own.
  assert.equal(await page.locator("[style]:not([style=''])").count(), 0);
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

// Codes the back end sends that must reach the page only through their labels: statuses, kinds, job
// kinds and triggers, translation directions, proposal kinds and actions, storage categories, source kinds.
const CODES = [
  "active", "paused", "waiting", "done", "archived", "next", "doing", "scheduled", "resolved",
  "running", "completed", "failed", "interrupted", "reused", "pending", "deferred", "confirmed", "rejected", "superseded",
  "queued", "reading", "ready", "partial", "unsupported", "hypothesis", "reviewed", "revised", "dismissed",
  "meeting", "kol_visit", "deadline", "travel", "work_block",
  "en-to-zh", "zh-to-en",
  "ask_workbench", "analyze_kol", "refresh_project_cognition", "organize_inbox_item", "run_analysis_now",
  "start_workspace_work_draft", "generate_brief", "translate_text", "generate_report", "retry_report", "retry_analysis_run",
  "import_kol_materials", "read_kol_materials",
  "manual", "interval", "daily", "inbox_capture", "workspace_import", "retry",
  "work", "task", "calendar", "inbox", "resume_point", "kol_insight", "create", "update", "delete", "complete", "resolve",
  "extracted", "cognition", "temp", "temporary", "coverage",
  "kol_material", "kol_note", "kol_followup", "document", "proposal", "report", "brief", "expert", "activity",
  "practice_barrier", "evidence_need", "research_opportunity", "clinical", "non_clinical",
];

// The controls of the page (or of the part under `scope`) that a user can reach, each checked where it is drawn.
async function audit(page, codes, scope = "body") {
  return page.evaluate(([codes, scope]) => {
    const root_of_scope = document.querySelector(scope);
    const known = new Set(codes);
    const problems = [];
    const name = (el) => `${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ""} "${(el.getAttribute("aria-label") || el.textContent || el.getAttribute("placeholder") || "").trim().slice(0, 40)}"`;
    const shown = (el) => !el.closest("[aria-hidden=true], .toast-area") && el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
    const controls = [...root_of_scope.querySelectorAll("button, a[href], input:not([type=hidden]), select, textarea, [role=checkbox], [role=tab]")].filter(shown);
    for (const el of controls) {
      const before = el.getBoundingClientRect();
      if (before.width === 0 || before.height === 0) continue;
      el.scrollIntoView({ block: "center", inline: "nearest" });
      // Script can scroll a box whose overflow is hidden; a user cannot.
      let stuck = false;
      for (let up = el.parentElement; up; up = up.parentElement) {
        const overflow = getComputedStyle(up);
        const hidden = (v) => v === "hidden" || v === "clip";
        if ((hidden(overflow.overflowY) && up.scrollTop !== 0) || (hidden(overflow.overflowX) && up.scrollLeft !== 0)) {
          stuck = true;
          up.scrollTop = 0;
          up.scrollLeft = 0;
        }
      }
      if (stuck) {
        problems.push(`out of reach behind hidden overflow: ${name(el)}`);
        continue;
      }
      const box = el.getBoundingClientRect();
      if (box.left < -0.5 || box.right > window.innerWidth + 0.5) problems.push(`outside the window's width: ${name(el)}`);
      else if (box.top < -0.5 || box.bottom > window.innerHeight + 0.5) problems.push(`out of reach: ${name(el)}`);
      else {
        const x = Math.min(Math.max(box.left + box.width / 2, 0), window.innerWidth - 1);
        const y = Math.min(Math.max(box.top + Math.min(box.height / 2, 10), 0), window.innerHeight - 1);
        const hit = document.elementFromPoint(x, y);
        if (hit && !el.contains(hit) && !hit.contains(el) && !hit.closest(".toast-area")) problems.push(`covered or clipped: ${name(el)} under ${name(hit)}`);
      }
      const style = getComputedStyle(el);
      const tag = el.tagName;
      const type = (el.getAttribute("type") || "").toLowerCase();
      if (tag === "BUTTON" && (style.borderTopStyle === "outset" || style.backgroundColor === "rgb(239, 239, 239)" || style.backgroundColor === "rgb(240, 240, 240)")) {
        problems.push(`browser button: ${name(el)}`);
      }
      if ((tag === "TEXTAREA" || (tag === "INPUT" && !["checkbox", "radio", "range", "color", "file"].includes(type))) && style.borderTopStyle === "inset") {
        problems.push(`browser field: ${name(el)}`);
      }
      if (tag === "SELECT" && style.appearance !== "none") problems.push(`browser select: ${name(el)}`);
      if (tag === "INPUT" && (type === "checkbox" || type === "radio") && style.appearance !== "none") problems.push(`browser ${type}: ${name(el)}`);
    }
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) problems.push("the page scrolls sideways");
    const content = document.querySelector(".content");
    if (content && content.scrollWidth > content.clientWidth + 1) problems.push("the content area scrolls sideways");
    // A code shown bare: a whole text that is a code, a code after a separator, or a code with _ or -to-.
    const walker = document.createTreeWalker(root_of_scope, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      const parent = node.parentElement;
      if (!text || !parent || !shown(parent) || parent.closest("script, style, .pre-wrap, textarea")) continue;
      const tokens = text.split(/[\s,，;；()（）]+/);
      const bare = known.has(text) ? text
        : tokens.find((token, i) => known.has(token) && (/[_]|-to-/.test(token) || ["·", "：", ":", "#"].some((sep) => (tokens[i - 1] ?? "").endsWith(sep))))
          ?? [...text.matchAll(/[：:·]\s*([a-z][a-z_-]*)/g)].map((m) => m[1]).find((token) => known.has(token));
      if (bare) problems.push(`bare code "${bare}" in "${text.slice(0, 60)}"`);
    }
    return [...new Set(problems)];
  }, [codes, scope]);
}

const SIZES = [[1024, 640], [1280, 800]];
const LANGUAGES = ["zh-CN", "en-US"];

test("every view holds at both window sizes in both languages: controls in reach, our own look, no bare codes", async () => {
  const { page } = await session();
  await reset_frame(page);
  const dir = artifacts_dir();
  const failures = {};
  try {
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      for (const lang of LANGUAGES) {
        await set_language(page, lang);
        for (const [view] of VIEWS) {
          await open_view(page, view);
          await page.waitForTimeout(400);  // the view's first loads
          await page.screenshot({ path: join(dir, `view-${view}-${lang}-${width}x${height}.png`) });
          const problems = await audit(page, CODES);
          await page.locator(".content").evaluate((el) => { el.scrollTop = 0; });
          if (problems.length) failures[`${view} ${lang} ${width}×${height}`] = problems;
        }
        // The task centre floats over the views; its open panel is checked on its own.
        await page.getByTestId("task-toggle").click();
        await page.getByTestId("task-panel").waitFor();
        await page.screenshot({ path: join(dir, `task-centre-${lang}-${width}x${height}.png`) });
        const problems = await audit(page, CODES, "[data-testid=task-panel]");
        await page.getByTestId("task-toggle").click();
        await page.getByTestId("task-panel").waitFor({ state: "detached" });
        if (problems.length) failures[`task-centre ${lang} ${width}×${height}`] = problems;
      }
    }
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
    await reset_frame(page);
  }
  assert.deepEqual(failures, {});
});

// Each opener and the field that must take what is typed right after it.
const DIALOGS = [
  ["kol", async (page) => page.getByTestId("kol-new").click()],
  ["works", async (page) => page.getByTestId("work-new").click()],
  ["matters", async (page) => {
    await page.getByRole("tab", { name: "待推进" }).click();
    await page.getByRole("button", { name: "新建", exact: true }).click();
  }],
  ["settings", async (page) => page.getByTestId("settings-providers").getByTestId("provider-add").click()],
];

test("each dialog takes what is typed right after it opens in its first field", async () => {
  const { page } = await session();
  await reset_frame(page);
  const missed = [];
  for (const [view, open] of DIALOGS) {
    await open_view(page, view);
    await open(page);
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await page.keyboard.type("Zq");
    const landed = await dialog.evaluate((root) => {
      const first = root.querySelector(".dialog__body :is(input:not([type=hidden]):not(:disabled), textarea:not(:disabled), select:not(:disabled), [role=checkbox])");
      const active = document.activeElement;
      return { first: !!first && active === first, typed: first && "value" in first && first.tagName !== "SELECT" ? first.value.endsWith("Zq") : true };
    });
    if (!landed.first || !landed.typed) missed.push(view);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  }
  assert.deepEqual(missed, []);
});

test("the clear high-contrast theme draws controls and cards visibly stronger than the default", async () => {
  const { page } = await session();
  await reset_frame(page);
  await open_view(page, "kol");
  const look = () => page.evaluate(() => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    return { field: style("[data-testid=kol-search]").borderTopColor, card: style(".kol-main .card").borderTopColor, text: style("body").color };
  });
  const theme = (value) => page.evaluate((value) => { document.documentElement.dataset.theme = value; }, value);
  const initial = await page.evaluate(() => document.documentElement.dataset.theme);
  try {
    await theme("mist");
    const mist = await look();
    await theme("contrast");
    const contrast = await look();
    await page.screenshot({ path: join(artifacts_dir(), "theme-contrast-kol-1280x800.png") });
    assert.notEqual(contrast.field, mist.field);
    assert.notEqual(contrast.card, mist.card);
    assert.notEqual(contrast.text, mist.text);
  } finally {
    await theme(initial);
  }
});
