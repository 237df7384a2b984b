import assert from "node:assert/strict";
import { test } from "node:test";
import { session } from "../session.mjs";
import { add_task, expect_task_editor, fake_vendor, open_view, remove_first_connection, reset_frame, route_task } from "./helpers.mjs";

const TASK = "评审会议安排在周五下午";

// Answers as a workbench model would: one fact citing the task it was shown.
function answerer(body) {
  const input = JSON.parse(body.messages.at(-1).content);
  const task = input.evidence.sources.find((source) => source.kind === "task" && source.title === TASK);
  if (!task) return { status: 200, content: JSON.stringify({ claims: [], gaps: ["没有找到评审会议"] }) };
  return {
    status: 200,
    content: JSON.stringify({
      claims: [{ text: "评审会议在**周五**下午。<img src=x onerror=alert(1)>", basis: "fact", citations: [{ source_id: task.id, quote: "评审会议安排在周五" }] }],
      gaps: [],
    }),
  };
}

test("a question is answered with a citation that opens the cited task", async (t) => {
  const vendor = await fake_vendor(answerer);
  t.after(vendor.close);
  const { page } = await session();
  await reset_frame(page);
  await route_task(page, vendor.base, "workbench_qa", "sk-qa");
  t.after(() => remove_first_connection(page));

  await add_task(page, TASK);

  await open_view(page, "qa");
  await page.getByTestId("qa-new").click();
  await page.getByTestId("qa-question").fill("评审会议是什么时候？");
  await page.getByTestId("qa-send").click();
  // A completed turn shows its readable answer document.
  const claim = page.getByTestId("qa-turn").first().getByTestId("qa-document");
  await claim.waitFor({ timeout: 30_000 });
  // Model text is shown as text: the Markdown flattened, the markup inert.
  assert.match(await claim.textContent(), /评审会议在周五下午。/);
  assert.equal(await claim.locator("img").count(), 0);
  assert.equal(vendor.seen.filter((r) => r.method === "POST").length, 1);

  await claim.getByTestId("qa-evidence").locator("summary").click();
  const citation = claim.getByTestId("qa-citation").first();
  assert.match(await citation.textContent(), /评审会议安排在周五/);
  await citation.getByTestId("qa-citation-open").click();
  // The cited task is opened for editing.
  await expect_task_editor(page, TASK);
});
