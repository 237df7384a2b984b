import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { test } from "node:test";
import { session } from "../session.mjs";
import { open_view } from "./helpers.mjs";

// The program's own database, written and read beside it as the proposal store would.
function sql(statement) {
  const data = process.env.QALO_E2E_DATA;
  if (!data) throw new Error("QALO_E2E_DATA is not set (tests/e2e/run sets it)");
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(data, "qalo-desktop.db"), statement], { encoding: "utf8" }).trim();
}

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
  await page.getByTestId("review-detail").locator("input").first().waitFor();
  await page.waitForFunction((wanted) => document.querySelector("[data-testid=review-detail] input")?.value === wanted, title);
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

  // The decisions dialog lists the same receipt, already undone.
  await page.getByTestId("review-tools").click();
  const dialog = page.getByRole("dialog", { name: "您的决定" });
  await dialog.getByRole("button", { name: "撤销确认" }).click();
  await dialog.getByTestId("receipt-row").filter({ hasText: "已撤销" }).first().waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
});

test("a group of suggestions is confirmed in one receipt", async () => {
  const { page } = await session();
  await open_suggestions(page);
  const group = page.getByTestId("review-group");
  await page.getByRole("checkbox", { name: "E2E 组建议甲" }).check();
  await page.getByRole("checkbox", { name: "E2E 组建议乙" }).check();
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
  await page.getByRole("tab", { name: /稍后处理/ }).click();
  await page.getByTestId("review-row").filter({ hasText: "E2E 暂缓建议" }).waitFor();
});
