import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { artifacts_dir, session } from "../session.mjs";
import { add_task, expect_task_editor, fake_vendor, open_view, remove_first_connection, reset_frame, route_task, set_language } from "./helpers.mjs";

const TASK = "整理伦理审查材料";

// Answers as a report model would: one finding citing the creation of the task.
function reporter(body) {
  const input = JSON.parse(body.messages.at(-1).content);
  const change = (input.period_changes ?? []).find((c) => c.event_type === "task.created" && c.description.includes(TASK));
  if (!change) return { status: 200, content: "没有找到任务" };
  return {
    status: 200,
    content: JSON.stringify({
      items: [{
        category: "progress", project_id: null, headline: "伦理材料**已启动**",
        change: "新建了整理任务。<img src=x onerror=alert(1)> [打开](javascript:alert(1))", impact: "", next_action: "周五前提交",
        certainty: "observed", horizon: "period", evidence_refs: [{ source_type: "activity", entity_id: change.entity_id }],
      }, {
        category: "coverage", project_id: null, headline: "其他项目本期记录较少", change: "本期只有一条任务记录。", impact: "",
        next_action: "", certainty: "unknown", horizon: "period", evidence_refs: [],
      }],
    }),
  };
}

// The view with its report, at both sizes in both languages, from the top and scrolled to the end.
async function shoot_reports(page) {
  try {
    for (const [width, height] of [[1024, 640], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      for (const lang of ["zh-CN", "en-US"]) {
        await set_language(page, lang);
        for (const [end, scroll] of [["top", 0], ["end", 1e6]]) {
          await page.locator(".content").evaluate((el, top) => { el.scrollTop = top; }, scroll);
          await page.screenshot({ path: join(artifacts_dir(), `reports-${lang}-${width}x${height}-${end}.png`) });
        }
      }
    }
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
    await reset_frame(page);
    await open_view(page, "reports");
  }
}

test("a custom-period report is generated and its finding's evidence opens the cited task", async (t) => {
  const vendor = await fake_vendor(reporter);
  t.after(vendor.close);
  const { page } = await session();
  await reset_frame(page);
  await route_task(page, vendor.base, "weekly_report", "sk-report");
  t.after(() => remove_first_connection(page));

  await add_task(page, TASK);

  await open_view(page, "reports");
  const view = page.getByTestId("view-reports");
  await view.getByTestId("reports-custom-weekly").click();
  const finding = view.getByTestId("reports-finding").first();
  await finding.waitFor({ timeout: 30_000 });
  // Model text is shown as text: the Markdown flattened, markup and script links inert.
  const text = await finding.textContent();
  assert.match(text, /伦理材料已启动/);
  assert.match(text, /周五前提交/);
  assert.equal(await finding.locator("img").count(), 0);
  assert.equal(await finding.locator("a[href^='javascript']").count(), 0);
  assert.equal(vendor.seen.filter((r) => r.method === "POST").length, 1);

  // The period ran from the start date's midnight to the midnight after the end date.
  const sent = JSON.parse(JSON.parse(vendor.seen.find((r) => r.method === "POST").body).messages.at(-1).content);
  const start = await view.getByTestId("reports-custom-start").inputValue();
  const end = await view.getByTestId("reports-custom-end").inputValue();
  const midnight = (text, days) => {
    const [y, m, d] = text.split("-").map(Number);
    return new Date(y, m - 1, d + days).getTime() / 1000;
  };
  assert.equal(sent.period_start, midnight(start, 0));
  assert.equal(sent.period_end, midnight(end, 1));

  // The certainty mark stands apart from its headline.
  const unknown = view.getByTestId("reports-finding").nth(1);
  const [headline, mark] = await Promise.all([unknown.locator("h4").boundingBox(), unknown.locator(".tag").boundingBox()]);
  assert.ok(mark.x >= headline.x + headline.width + 4 || mark.y >= headline.y + headline.height, "the mark touches the headline");
  await shoot_reports(page);

  await finding.getByTestId("reports-evidence").locator("summary").click();
  await finding.getByTestId("reports-source-open").click();
  // The cited task is opened for editing.
  await expect_task_editor(page, TASK);
});
