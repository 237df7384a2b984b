import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { artifacts_dir, session } from "../session.mjs";
import { calls, open_view, reset_frame, sql } from "./helpers.mjs";

// Where the page shows a message: toasts, alerts and status lines, the task centre's failures.
const MESSAGES = [
  ".toast__message", "[role=alert]", "[role=status]", ".status-line", ".field-error", ".form-error", ".hint.form-error",
  ".task-line__error",
].join(", ");
const HAN = /[\u3400-\u9fff]/;

// Every text shown in a message place from now on, as it appeared.
async function record_messages(page) {
  await page.evaluate((selector) => {
    const seen = new Set();
    window.__shown_messages = seen;
    const note = () => {
      for (const el of document.querySelectorAll(selector)) {
        const text = el.textContent.replace(/\s+/g, " ").trim();
        if (text) seen.add(text);
      }
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }, MESSAGES);
}

const shown_messages = (page) => page.evaluate(() => [...window.__shown_messages]);

async function until_shown(page, pattern) {
  await page.waitForFunction((source) => [...window.__shown_messages].some((text) => new RegExp(source).test(text)), pattern.source, { timeout: 30000 });
}

async function close_toast(page) {
  const close = page.getByTestId("toast").getByRole("button", { name: "Cancel" });
  if (await close.count()) await close.click();
}

async function capture(page, text, button = "Save note") {
  await open_view(page, "today");
  await page.locator(".quick-capture--prominent textarea").fill(text);
  await page.locator(".quick-capture--prominent").getByRole("button", { name: button, exact: true }).click();
  await page.getByTestId("toast").waitFor();
  await close_toast(page);
}

const shot = (page, name) => page.screenshot({ path: join(artifacts_dir(), `english-${name}.png`) });

test("the main flows show their messages in English, the back end's included", async (t) => {
  const { page } = await session();
  await reset_frame(page);
  await page.getByTestId("toggle-language").click();
  await page.waitForFunction(() => document.documentElement.lang === "en-US");
  // Where the walk ended, for a failure's reader.
  t.after(async () => {
    await shot(page, "last");
    await reset_frame(page);
  });
  await record_messages(page);

  // Capturing, and organizing with no model chosen: the job fails with the back end's reason.
  await capture(page, "Ask the site about the visit 3 dates");
  await capture(page, "Sort out the monitoring plan", "Save & organize");
  await until_shown(page, /did not finish/);
  await close_toast(page);
  await page.getByTestId("task-toggle").click();
  await page.locator(".task-line__error").first().waitFor();
  await shot(page, "task-centre");
  await page.keyboard.press("Escape");

  // An inbox note converted elsewhere first: the page's conversion is refused.
  await open_view(page, "matters");
  const row = page.getByTestId("inbox-row").filter({ hasText: "Ask the site about the visit 3 dates" });
  await row.getByText("Arrange myself").click();
  await row.getByRole("button", { name: "Add as task" }).click();
  const note = Number(sql("SELECT id FROM inbox_items WHERE content = 'Ask the site about the visit 3 dates'"));
  await calls(page, [["convert_inbox_to_task", { inboxId: note }]]);
  await page.getByRole("dialog").getByRole("button", { name: "Confirm & save" }).click();
  await page.getByRole("dialog").getByRole("alert").waitFor();
  await shot(page, "inbox-refused");
  await page.keyboard.press("Escape");

  // A task deleted elsewhere while its editor is open: saving tells that it is gone.
  await page.getByRole("tab", { name: "To advance" }).click();
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.getByRole("dialog").getByPlaceholder("New task").fill("Book the monitoring visit");
  // Due long ago, so that it heads a list that earlier specs filled.
  await page.getByRole("dialog").getByLabel("Due").fill("2001-01-01T09:00");
  await page.getByRole("dialog").getByRole("button", { name: "Create", exact: true }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await close_toast(page);
  const task_row = page.getByTestId("task-row").filter({ hasText: "Book the monitoring visit" });
  // An end without a start is refused by the back end.
  await task_row.getByRole("button", { name: "Set time" }).click();
  await page.getByRole("dialog").getByLabel("End (optional)").fill("2030-01-02T10:00");
  await page.getByRole("dialog").getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("dialog").getByRole("alert").waitFor();
  await shot(page, "slot-refused");
  await page.keyboard.press("Escape");
  await task_row.getByRole("button", { name: "Edit", exact: true }).click();
  const task = Number(sql("SELECT id FROM tasks WHERE title = 'Book the monitoring visit'"));
  sql(`DELETE FROM tasks WHERE id = ${task}`);
  await page.getByRole("dialog").getByPlaceholder("New task").fill("Book the monitoring visit soon");
  await page.getByRole("dialog").getByRole("button", { name: "Save", exact: true }).click();
  await until_shown(page, /task no longer exists/);
  await shot(page, "task-gone");
  await page.keyboard.press("Escape");

  // A new project: its activity lines are the back end's.
  await open_view(page, "works");
  await page.getByTestId("work-new").click();
  await page.getByTestId("work-dialog-title").fill("Site visits");
  await page.getByTestId("work-dialog-save").click();
  // The view keeps a project already open; the list holds the new one.
  await page.getByTestId("work-item").filter({ hasText: "Site visits" }).click();
  await page.getByTestId("work-title").filter({ hasText: "Site visits" }).waitFor();
  const activity = page.getByTestId("work-activity");
  await activity.locator("summary").click();
  await activity.getByText("Created project Site visits").waitFor();
  const activity_lines = await activity.locator(".work-activity__text").allTextContents();
  await shot(page, "project-activity");

  // Translating with no model chosen.
  await open_view(page, "translation");
  await page.getByTestId("translation-source").fill("今天下午三点开会");
  await page.getByTestId("translation-translate").click();
  await page.getByTestId("translation-error").waitFor({ timeout: 30000 });
  await shot(page, "translation-failed");
  await page.getByTestId("translation-clear").click();

  // Settings: a backup folder and a sync folder that do not exist are refused.
  await open_view(page, "settings");
  await page.waitForFunction(() => {
    const text = document.querySelector("[data-testid=backup-data-dir]")?.textContent;
    return !!text && text !== "—";
  });
  const missing = join(dirname(dirname(await page.getByTestId("backup-data-dir").textContent())), "no-such-folder");
  const backup = page.getByTestId("backup-section");
  await backup.getByText("Backup settings · location, schedule & retention").click();
  await page.getByTestId("backup-folder").fill(missing);
  await page.getByTestId("backup-save").click();
  await until_shown(page, /existing backup folder/);
  await page.getByTestId("sync-folder").fill(missing);
  await page.getByTestId("sync-check").click();
  await until_shown(page, /existing sync folder/);
  await shot(page, "settings-refused");

  const messages = [...(await shown_messages(page)), ...activity_lines];
  writeFileSync(join(artifacts_dir(), "english-messages.json"), JSON.stringify(messages, null, 2));
  assert.deepEqual(messages.filter((text) => HAN.test(text)), []);
});

test("screenshots of the dashboard in both languages at both sizes", async () => {
  const { page } = await session();
  await reset_frame(page);
  const sizes = [[1280, 800], [1024, 640]];
  for (const lang of ["zh-CN", "en-US"]) {
    if (lang === "en-US") await page.getByTestId("toggle-language").click();
    await page.waitForFunction((wanted) => document.documentElement.lang === wanted, lang);
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await open_view(page, "today");
      await page.getByTestId("agenda").waitFor();
      await page.screenshot({ path: join(artifacts_dir(), `today-${lang}-${width}x${height}.png`) });
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await reset_frame(page);
});
