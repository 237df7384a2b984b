import assert from "node:assert/strict";
import { test } from "node:test";
import { session } from "../session.mjs";
import { fake_vendor, open_view, remove_first_connection, reset_frame, route_task } from "./helpers.mjs";

const NO_MODEL_NOTE = "尚未选择每日简报模型，当前展示完整本地摘要；可在“设置”中选择模型以启用 AI 增强分析。";

test("the Today page's brief card prepares a brief from the local summary and from the model", async (t) => {
  const vendor = await fake_vendor(() => ({
    status: 200,
    content: "• **重点**：跟进伦理材料 (source_type: task, entity_id: 1)\n- 第二条 <img src=x onerror=alert(1)> [链接](javascript:void)\n• 第三条\n• 第四条",
  }));
  t.after(vendor.close);
  const { page } = await session();
  await reset_frame(page);
  // Something on record, so the local summary has its eight lines.
  const capture = page.locator(".quick-capture--prominent textarea");
  await capture.fill("简报要读的一条记录");
  await capture.press("Enter");
  await page.locator(".quick-capture[aria-busy=true]").waitFor({ state: "detached" });
  const card = page.getByTestId("brief-card");
  await card.getByTestId("brief-toggle").click();
  const prepare = card.getByTestId("brief-prepare");

  // A custom range running backwards starts nothing.
  await card.getByTestId("brief-range").selectOption("custom");
  await card.getByTestId("brief-start").fill("2030-01-02");
  await card.getByTestId("brief-end").fill("2030-01-01");
  await prepare.click();
  await card.getByTestId("brief-error").getByText("请选择有效的起止日期，开始日期不能晚于结束日期。").waitFor();
  await card.getByTestId("brief-range").selectOption("yesterday");

  // Without a model the local summary is the brief, with the brief's own note saying so.
  await prepare.click();
  await card.getByTestId("brief-warning").getByText(NO_MODEL_NOTE).waitFor();
  const highlights = card.getByTestId("brief-highlights").locator("li");
  assert.equal(await highlights.count(), 3);
  assert.match(await highlights.first().textContent(), /^过去进展：/);
  const all = card.getByTestId("brief-all");
  await all.locator("summary").click();
  await all.getByText(/^今日日程：/).waitFor();
  assert.equal((await all.locator("li").allTextContents()).length, 8);
  for (const line of await highlights.allTextContents()) assert.doesNotMatch(line, /^(今日日程|等待与阻塞)：无/);
  assert.equal(await card.getByTestId("brief-sources-toggle").isDisabled(), false);
  await card.getByTestId("brief-sources-toggle").click();
  assert.ok((await card.getByTestId("brief-sources").locator("li").count()) <= 5);
  assert.equal(vendor.seen.filter((r) => r.method === "POST").length, 0);

  // Routed to the model, the next click writes a new brief from its answer, as text.
  await route_task(page, vendor.base, "daily_brief", "sk-brief");
  t.after(() => remove_first_connection(page));
  await open_view(page, "today");
  if ((await card.getByTestId("brief-toggle").getAttribute("aria-expanded")) !== "true") await card.getByTestId("brief-toggle").click();
  await card.getByTestId("brief-prepare").click();
  await card.getByTestId("brief-highlights").getByText("重点：跟进伦理材料", { exact: true }).waitFor();
  assert.equal(await card.getByTestId("brief-warning").count(), 0);
  const second = await card.getByTestId("brief-highlights").locator("li").nth(1).textContent();
  assert.ok(second.startsWith("第二条 <img src=x onerror=alert(1)> 链接"), second);
  assert.equal(await card.locator("img").count(), 0, "the brief reached the page as markup");
  assert.equal(await card.locator("a").count(), 0, "the brief reached the page with a link");
  await card.getByTestId("brief-all").getByText("查看全部 4 条").waitFor();
  const sent = JSON.parse(vendor.seen.filter((r) => r.method === "POST").at(-1).body);
  assert.ok(JSON.parse(sent.messages.at(-1).content).source_counts, "the model was sent the brief snapshot");

  // Coming back shows the stored brief of today.
  await open_view(page, "settings");
  await open_view(page, "today");
  if ((await card.getByTestId("brief-toggle").getAttribute("aria-expanded")) !== "true") await card.getByTestId("brief-toggle").click();
  await card.getByTestId("brief-highlights").getByText("重点：跟进伦理材料", { exact: true }).waitFor();
});
