import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { artifacts_dir, session } from "../session.mjs";
import { open_view, sql } from "./helpers.mjs";

function seed_proposal(title) {
  sql(`INSERT INTO ai_proposals (kind, suggested_kind, operation, dedupe_key, title, payload_json, source_refs_json,
       reason, status, created_at, updated_at) VALUES ('task', 'task', 'create', 'e2e:' || '${title}', '${title}', '{}',
       '[]', '收件箱里提到', 'pending', strftime('%s','now'), strftime('%s','now'))`);
}

const status_of = (title) => sql(`SELECT status FROM ai_proposals WHERE title = '${title}'`);
const tasks_named = (title) => Number(sql(`SELECT COUNT(*) FROM tasks WHERE title = '${title}'`));

async function open_suggestions(page) {
  await open_view(page, "matters");
  await page.getByRole("tab", { name: "待整理" }).click();
  await page.getByRole("button", { name: "秘书准备的建议" }).click();
  await page.getByTestId("review-queue").waitFor();
}

async function select(page, title) {
  await page.getByTestId("review-row").filter({ hasText: title }).getByRole("button").click();
  await page.getByTestId("review-detail").getByRole("heading", { name: title, exact: true }).waitFor();
}

// The per-kind fields show after "调整".
async function adjust(page) {
  const detail = page.getByTestId("review-detail");
  await detail.getByRole("button", { name: "调整", exact: true }).click();
  await detail.getByTestId("review-editor").waitFor();
  return detail;
}

test("a suggestion is confirmed from the view and undone from its receipt", async () => {
  const { page } = await session();
  seed_proposal("E2E 单条建议");
  seed_proposal("E2E 组建议甲");
  seed_proposal("E2E 组建议乙");
  seed_proposal("E2E 暂缓建议");
  await open_suggestions(page);
  await select(page, "E2E 单条建议");
  await page.getByTestId("review-detail").getByRole("button", { name: "确认写入", exact: true }).click();
  const receipt = page.getByTestId("review-receipt");
  await receipt.getByText(/已保存：新增任务/).waitFor();
  assert.equal(status_of("E2E 单条建议"), "confirmed");
  assert.equal(tasks_named("E2E 单条建议"), 1);

  await receipt.getByRole("button", { name: "撤销" }).click();
  await receipt.getByText("已撤销，建议已回到待确认列表。").waitFor();
  assert.equal(status_of("E2E 单条建议"), "pending");
  assert.equal(tasks_named("E2E 单条建议"), 0);

  // The decisions dialog, in the status panel, lists the same receipt, already undone.
  const panel = page.getByTestId("analysis-status");
  if ((await panel.getAttribute("open")) === null) await panel.locator(":scope > summary").click();
  await panel.getByTestId("review-tools").click();
  const dialog = page.getByRole("dialog", { name: "您的决定" });
  await dialog.getByRole("tab", { name: "撤销确认" }).click();
  await dialog.getByTestId("receipt-row").filter({ hasText: "已撤销" }).first().waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
});

test("a group of suggestions is confirmed in one receipt", async () => {
  const { page } = await session();
  await open_suggestions(page);
  const group = page.getByTestId("review-group");
  await page.getByTestId("review-row").filter({ hasText: "E2E 组建议甲" }).getByRole("checkbox").click();
  await page.getByTestId("review-row").filter({ hasText: "E2E 组建议乙" }).getByRole("checkbox").click();
  await group.getByRole("button", { name: "确认所选 (2)" }).click();
  await page.getByTestId("review-receipt").getByText(/已保存：2 条建议/).waitFor();
  assert.equal(status_of("E2E 组建议甲"), "confirmed");
  assert.equal(status_of("E2E 组建议乙"), "confirmed");
  // Both in one receipt, in the order the list showed them.
  const receipts = sql(`SELECT COUNT(*) FROM proposal_receipts WHERE json_array_length(proposal_ids_json) = 2 AND
    (SELECT COUNT(*) FROM json_each(proposal_ids_json) WHERE value IN
      (SELECT id FROM ai_proposals WHERE title IN ('E2E 组建议甲', 'E2E 组建议乙'))) = 2`);
  assert.equal(receipts, "1");
});

test("a suggestion is deferred with a note", async () => {
  const { page } = await session();
  await open_suggestions(page);
  await select(page, "E2E 暂缓建议");
  const detail = page.getByTestId("review-detail");
  await detail.getByLabel("补充一句意见或纠正（可选）").fill("  等下周开会再定 ");
  await detail.getByRole("button", { name: "稍后", exact: true }).click();
  await page.getByTestId("review-row").filter({ hasText: "E2E 暂缓建议" }).waitFor({ state: "detached" });
  assert.notEqual(sql("SELECT deferred_at FROM ai_proposals WHERE title = 'E2E 暂缓建议'"), "");
  assert.equal(sql(`SELECT reason_code || ':' || note FROM review_decisions WHERE proposal_id =
    (SELECT id FROM ai_proposals WHERE title = 'E2E 暂缓建议')`), "not_now:等下周开会再定");
  await page.getByTestId("review-decided").getByText("已留待稍后：E2E 暂缓建议").waitFor();
  await page.getByRole("tab", { name: /稍后处理/ }).click();
  await select(page, "E2E 暂缓建议");
  await detail.getByText("这条建议已留待稍后。查看或恢复原建议都不会重新分析。").waitFor();
  assert.equal(await detail.getByRole("button", { name: "继续留待稍后" }).count(), 1);

  // Declining says so, and the proposal leaves the queue.
  await detail.getByTestId("review-reason").selectOption("duplicate");
  await detail.getByRole("button", { name: "不采用这条建议" }).click();
  await page.getByTestId("review-decided").getByText("已不采用这条建议：E2E 暂缓建议").waitFor();
  assert.equal(status_of("E2E 暂缓建议"), "rejected");
  assert.equal(sql(`SELECT reason_code FROM review_decisions WHERE proposal_id =
    (SELECT id FROM ai_proposals WHERE title = 'E2E 暂缓建议') ORDER BY id DESC LIMIT 1`), "duplicate");
});

test("the kind's fields write the payload that is confirmed; the run filter keeps one run; the round panel shows the round", async () => {
  const { page } = await session();
  const run_of = () => Number(sql(`INSERT INTO analysis_runs (trigger, status, started_at, created_at) VALUES ('manual',
    'completed', strftime('%s','now'), strftime('%s','now')) RETURNING id`));
  const [older, newer] = [run_of(), run_of()];
  seed_proposal("E2E 字段建议");
  seed_proposal("E2E 另一批建议");
  sql(`UPDATE ai_proposals SET analysis_run_id = ${newer} WHERE title = 'E2E 字段建议'`);
  sql(`UPDATE ai_proposals SET analysis_run_id = ${older} WHERE title = 'E2E 另一批建议'`);
  await open_suggestions(page);

  await page.getByText("筛选与历史").click();
  const filter = page.getByTestId("review-run-filter");
  await filter.selectOption(String(newer));
  await page.getByTestId("review-row").filter({ hasText: "E2E 另一批建议" }).waitFor({ state: "detached" });
  assert.deepEqual(await page.getByTestId("review-row").locator(".list-row__title").allTextContents(), ["E2E 字段建议"]);
  // Newest run first, after "all".
  const options = await filter.locator("option").evaluateAll((all) => all.map((o) => o.value));
  assert.ok(options.indexOf(String(newer)) < options.indexOf(String(older)), options.join(","));

  await select(page, "E2E 字段建议");
  const detail = await adjust(page);
  await detail.getByTestId("round-panel").getByText("等待您处理本轮建议").waitFor();
  const fields = detail.getByTestId("review-fields");
  await fields.getByLabel("优先级").selectOption("high");
  await fields.getByLabel("截止时间").fill("2030-01-02T09:30");
  const payload = JSON.parse(await detail.getByLabel("高级结构化字段").inputValue());
  assert.equal(payload.priority, "high");
  assert.equal(payload.time_basis, "explicit");
  await detail.getByRole("button", { name: "确认写入", exact: true }).click();
  await page.getByTestId("review-receipt").getByText(/已保存：新增任务/).waitFor();
  const due = Number(sql("SELECT strftime('%s', '2030-01-02 09:30', 'utc')"));
  assert.equal(sql("SELECT priority || ':' || due_at FROM tasks WHERE title = 'E2E 字段建议'"), `high:${due}`);
});

test("the day line counts today's arrangements", async () => {
  const { page } = await session();
  const count = async () => {
    await open_view(page, "today");
    // The line is drawn at once; its numbers are those of the loaded agenda once the tiles show values.
    await page.getByTestId("tile-calendar").locator(".tile__value").filter({ hasNotText: "—" }).waitFor();
    const text = await page.getByTestId("agenda-day").textContent();
    const match = /^今天 (\d+) 项日程，(\d+) 条建议待确认。$/.exec(text ?? "");
    assert.ok(match, text);
    return Number(match[1]);
  };
  const before = await count();
  sql(`INSERT INTO calendar_events (title, start_at, end_at, kind, created_at, updated_at) VALUES ('E2E 今日会议',
    strftime('%s','now','localtime','start of day','+12 hours','utc'), NULL, 'meeting', 1, 1)`);
  await open_view(page, "matters");
  assert.equal(await count(), before + 1);
});

test("an insight suggestion gets its expert and categories in the editor and is confirmed", async () => {
  const { page } = await session();
  const expert = Number(sql(`INSERT INTO kol_experts (name, institution, revision, created_at, updated_at) VALUES
    ('E2E 李医生', '协和', 3, 1, 1) RETURNING id`));
  const note = Number(sql(`INSERT INTO kol_notes (expert_id, content, occurred_at, created_at) VALUES (${expert},
    '入组比预期慢', 1, 1) RETURNING id`));
  sql(`INSERT INTO ai_proposals (kind, suggested_kind, operation, dedupe_key, title, payload_json, source_refs_json,
       reason, status, created_at, updated_at) VALUES ('kol_insight', 'kol_insight', 'create', 'e2e:insight',
       'E2E 洞察建议', '{"observation":"入组比预期慢"}', '[{"source_type":"kol_note","entity_id":${note}}]',
       '交流记录', 'pending', strftime('%s','now'), strftime('%s','now'))`);
  await open_suggestions(page);
  await select(page, "E2E 洞察建议");
  const detail = await adjust(page);
  const fields = detail.getByTestId("review-fields");
  await fields.getByTestId("insight-problems").waitFor();
  await fields.getByLabel("专家").selectOption(String(expert));
  await fields.getByLabel(/洞察类别/).fill("入组\n进度");
  await fields.getByLabel("解读").fill("需要加中心");
  await fields.getByTestId("insight-problems").waitFor({ state: "detached" });
  const payload = JSON.parse(await detail.getByLabel("高级结构化字段").inputValue());
  assert.deepEqual([payload.expert_id, payload.expert_revision, payload.categories], [expert, 3, ["入组", "进度"]]);
  await detail.getByRole("button", { name: "确认写入", exact: true }).click();
  await page.getByTestId("review-receipt").getByText(/已保存：新增专家洞察/).waitFor();
  assert.equal(sql(`SELECT categories_json || ':' || implication FROM kol_insights WHERE title = 'E2E 洞察建议'`),
    '["入组","进度"]:需要加中心');
});

// Whether the element is wholly inside the window.
const in_window = (locator) => locator.evaluate((el) => {
  const box = el.getBoundingClientRect();
  return box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0;
});
// The answer is scrolled to after it is drawn, and kept in view while the queue reloads under it:
// whether it is in view once that has settled.
const in_window_when_settled = async (locator) => {
  const deadline = Date.now() + 5000;
  while (!(await in_window(locator)) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  await new Promise((resolve) => setTimeout(resolve, 500));
  return in_window(locator);
};

test("declining and confirming answer beside the detail pane's buttons, scrolled down at the small size", async () => {
  const { page } = await session();
  for (const title of ["E2E 回执甲", "E2E 回执乙", "E2E 回执丙"]) seed_proposal(title);
  await page.setViewportSize({ width: 1024, height: 640 });
  try {
    await open_suggestions(page);
    const detail = page.getByTestId("review-detail");
    await select(page, "E2E 回执甲");
    const decline = detail.getByTestId("review-reject");
    await decline.scrollIntoViewIfNeeded();
    await decline.click();
    const decided = detail.getByTestId("review-decided");
    await decided.getByText("已不采用这条建议：E2E 回执甲").waitFor();
    assert.equal(await in_window_when_settled(decided), true, "the decline's answer is out of sight");

    await select(page, "E2E 回执乙");
    const confirm = detail.getByTestId("review-confirm");
    await confirm.scrollIntoViewIfNeeded();
    await confirm.click();
    const receipt = detail.getByTestId("review-receipt");
    await receipt.getByText(/已保存：新增任务/).waitFor();
    assert.equal(await in_window_when_settled(receipt), true, "the receipt is out of sight");
    await page.screenshot({ path: join(artifacts_dir(), "review-receipt-zh-CN-1024x640.png") });
    await receipt.getByRole("button", { name: "撤销" }).click();
    await receipt.getByText("已撤销，建议已回到待确认列表。").waitFor();
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
    for (const title of ["E2E 回执乙", "E2E 回执丙"]) sql(`UPDATE ai_proposals SET status = 'rejected' WHERE title = '${title}'`);
  }
});
