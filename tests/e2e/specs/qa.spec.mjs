import assert from "node:assert/strict";
import { test } from "node:test";
import { session } from "../session.mjs";
import { add_task, calls, expect_task_editor, fake_vendor, open_view, remove_first_connection, reset_frame, route_task } from "./helpers.mjs";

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

  // The question is shown once: the answer document repeats it in no heading.
  assert.equal(await page.getByTestId("qa-turn").first().getByText("评审会议是什么时候？", { exact: true }).count(), 1);
  await claim.getByTestId("evidence-list").locator("summary").click();
  const citation = claim.getByTestId("evidence-citation").first();
  assert.match(await citation.textContent(), /任务 · 评审会议安排在周五下午.*评审会议安排在周五/);
  assert.equal(await citation.getByTestId("view-source-material").count(), 0);
  await citation.getByTestId("open-source-record").click();
  // The cited task is opened for editing.
  await expect_task_editor(page, TASK);
});

test("each conversation comes back where it was left; one at its end keeps following", async () => {
  const { page } = await session();
  await reset_frame(page);
  const lines = Array.from({ length: 80 }, (_, i) => `第 ${i} 行`).join("\n");
  const [a, b] = await calls(page, [["create_qa_session", { title: "", scope: [] }], ["create_qa_session", { title: "", scope: [] }]]);
  await calls(page, [
    ["queue_qa_question", { sessionId: a.id, question: `滚动甲\n${lines}`, scope: [] }],
    ["queue_qa_question", { sessionId: b.id, question: `滚动乙\n${lines}`, scope: [] }],
  ]);
  await open_view(page, "qa");
  const transcript = page.getByTestId("qa-transcript");
  const open = async (name) => {
    await page.getByTestId("qa-session").filter({ hasText: name }).click();
    await transcript.getByText(name).waitFor();
  };
  const scrolled = (wanted) => page.waitForFunction((wanted) => {
    const el = document.querySelector("[data-testid=qa-transcript]");
    return wanted === "end" ? el.scrollHeight - el.scrollTop - el.clientHeight < 90 : el.scrollTop === wanted;
  }, wanted, { timeout: 5000 });

  await open("滚动甲");
  await scrolled("end");
  await transcript.evaluate((el) => { el.scrollTop = 200; });
  await page.waitForTimeout(100);  // the scroll event is delivered on the next frame
  await open("滚动乙");
  await scrolled("end");  // opened for the first time: follows its end
  await open("滚动甲");
  await scrolled(200);

  // Leaving the page and coming back keeps it, too.
  await open_view(page, "today");
  await open_view(page, "qa");
  await transcript.getByText("滚动甲").waitFor();
  await scrolled(200);
  await open("滚动乙");
  await scrolled("end");
});

test("the toolbar's toggle and the list's × close the conversation list, and the toggle opens it again", async () => {
  const { page } = await session();
  await reset_frame(page);
  await open_view(page, "qa");
  const list = page.getByTestId("qa-history");
  const toggle = page.getByTestId("qa-history-toggle");
  await list.waitFor();
  assert.equal(await toggle.textContent(), "收起记录");
  await toggle.click();
  await list.waitFor({ state: "detached" });
  assert.equal(await toggle.textContent(), "对话记录");
  await toggle.click();
  await list.waitFor();
  await page.getByTestId("qa-history-close").click();
  await list.waitFor({ state: "detached" });
  await toggle.click();
  await list.waitFor();
});
