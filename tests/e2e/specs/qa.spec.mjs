import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { artifacts_dir, session } from "../session.mjs";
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
  // The cited task is opened for editing, and its row stays marked in view behind it.
  await expect_task_editor(page, TASK);
  const row = page.locator(".item-row.is-focused");
  assert.match(await row.textContent(), new RegExp(TASK));
  await page.waitForFunction(() => {
    const box = document.querySelector(".item-row.is-focused").getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  }, null, { timeout: 5000 });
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

// A material of several segments (3,500 characters each) whose passage stands in the fifth.
const PASSAGE = "斑马试验的随访窗口定为十四天";
const QUOTE = "随访窗口定为十四天";
const filler = (from, count) => Array.from({ length: count }, (_, i) => `常规记录第 ${from + i} 条，内容为例行整理，无特别事项。`).join("\n");
const LONG_MATERIAL = `${filler(0, 600)}\n${PASSAGE}，由协调员通知受试者。\n${filler(600, 200)}\n`;

// Cites the material segment that holds the passage, quoting the words it was shown.
function material_answerer(body) {
  const input = JSON.parse(body.messages.at(-1).content);
  const source = input.evidence.sources.find((s) => s.kind === "kol_material" && JSON.stringify(s).includes(QUOTE));
  if (!source) return { status: 200, content: JSON.stringify({ claims: [], gaps: ["没有找到随访窗口"] }) };
  return {
    status: 200,
    content: JSON.stringify({ claims: [{ text: "随访窗口为十四天。", basis: "fact", citations: [{ source_id: source.id, quote: QUOTE }] }], gaps: [] }),
  };
}

async function run_job(page, command, args) {
  const [job] = await calls(page, [["start_ai_job", { request: { command, args } }]]);
  for (let i = 0; i < 200; i += 1) {
    const [now] = await calls(page, [["get_ai_job", { id: job.id }]]);
    if (now.status !== "running") return now;
    await page.waitForTimeout(100);
  }
  throw new Error(`${command} did not end`);
}

test("a cited material opens at its segment, scrolled into view, with the quote marked", async (t) => {
  const vendor = await fake_vendor(material_answerer);
  t.after(vendor.close);
  const { page } = await session();
  await reset_frame(page);
  await route_task(page, vendor.base, "workbench_qa", "sk-qa");
  t.after(() => remove_first_connection(page));

  const file = join(mkdtempSync(join(tmpdir(), "qalo-qa-")), "随访方案.txt");
  writeFileSync(file, LONG_MATERIAL);
  const [expert] = await calls(page, [["save_kol_expert", {
    id: null, revision: null, name: "周医生 QA E2E", institution: "华山医院", department: "", specialty: "", projects: [], archived: false,
  }]]);
  await run_job(page, "import_kol_materials", { expertId: expert.id, paths: [file] });

  await open_view(page, "qa");
  await page.getByTestId("qa-new").click();
  await page.getByTestId("qa-question").fill("斑马试验的随访窗口是多久？");
  await page.getByTestId("qa-send").click();
  const answer = page.getByTestId("qa-turn").last().getByTestId("qa-document");
  await answer.waitFor({ timeout: 30_000 });
  await answer.getByTestId("evidence-list").locator("summary").click();
  const citation = answer.getByTestId("evidence-citation").first();

  const shots = [[1024, 640], [1280, 800]];
  for (const lang of ["zh-CN", "en-US"]) {
    if ((await page.evaluate(() => document.documentElement.lang)) !== lang) await page.getByTestId("toggle-language").click();
    for (const [width, height] of shots) {
      await page.setViewportSize({ width, height });
      await citation.getByTestId("view-source-material").click();
      const dialog = page.getByTestId("material-evidence");
      const cited = dialog.getByTestId("material-cited-segment");
      await cited.waitFor();
      // The marked quote is text in a <mark>, and the dialog has scrolled to it.
      const mark = cited.locator("mark");
      assert.equal(await mark.count(), 1);
      assert.equal(await mark.textContent(), QUOTE);
      assert.equal(await mark.evaluate((el) => el.children.length), 0);
      assert.match(await cited.textContent(), lang === "en-US" ? /Text characters 14001–17500/ : /正文字符 14001–17500/);
      await page.waitForFunction(() => {
        const body = document.querySelector("[data-testid=material-evidence] .dialog__body");
        const box = document.querySelector("[data-testid=material-quote]").getBoundingClientRect();
        const frame = body.getBoundingClientRect();
        return body.scrollTop > 0 && box.top >= frame.top && box.bottom <= frame.bottom;
      }, null, { timeout: 5000 });
      assert.equal(await dialog.locator("mark").count(), 1, "only the cited segment is marked");
      await page.screenshot({ path: join(artifacts_dir(), `qa-material-citation-${lang}-${width}x${height}.png`) });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await reset_frame(page);
});
