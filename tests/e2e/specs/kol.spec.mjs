import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { answer_command, artifacts_dir, push_event, session } from "../session.mjs";
import { calls, fake_vendor, open_view, remove_first_connection, reset_frame, route_task } from "./helpers.mjs";

const folder = mkdtempSync(join(tmpdir(), "qalo-kol-"));
const material = join(folder, "访谈纪要.txt");
writeFileSync(material, "张医生指出：入组标准过严，真实世界证据不足。\n");

// Organises the evidence it is sent: cites the first material segment by a quote of it.
function analyst(body) {
  const input = JSON.parse(body.messages.at(-1).content);
  const source = input.evidence.sources.find((s) => s.kind === "kol_material");
  if (!source) return { status: 200, content: "没有资料" };
  const cite = [{ source_id: source.id, quote: "入组标准过严" }];
  return {
    status: 200,
    content: JSON.stringify({
      summary: "<img src=x onerror=alert(1)>**入组**是主要障碍",
      insights: [{ title: "入组障碍", categories: ["practice_barrier"], observation: "入组标准过严", implication: "",
        uncertainty: "资料为模型解读时需核对", next_question: "", citations: cite }],
      actions: [{ enabled: true, kind: "task", title: "整理入组标准 E2E", work_id: null, notes: "", waiting_for: "", at: null,
        time_basis: "unknown", time_reason: "", citations: cite }],
      citations: cite,
    }),
  };
}

test("a material imported through the dialog is analysed and the draft confirmed into a follow-up", async (t) => {
  const vendor = await fake_vendor(analyst);
  t.after(vendor.close);
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  await route_task(page, vendor.base, "kol_analysis");
  t.after(() => remove_first_connection(page));

  await open_view(page, "kol");
  await page.getByTestId("kol-new").click();
  await page.getByTestId("kol-name").fill("张医生 E2E");
  await page.getByTestId("kol-institution").fill("协和医院");
  await page.getByTestId("kol-save-expert").click();
  await page.getByTestId("kol-profile-editor").waitFor({ state: "detached" });

  await page.getByTestId("kol-tab-materials").click();
  const restore = answer_command(state, "plugin:dialog|open", () => ({ ok: [material] }));
  try {
    await page.getByTestId("kol-upload").click();
    await page.getByTestId("kol-materials").getByText("可用于分析").waitFor({ timeout: 20000 });
  } finally {
    restore();
  }

  await page.getByRole("button", { name: "结合资料整理洞察" }).click();
  const editor = page.getByTestId("kol-draft-editor");
  await editor.waitFor({ timeout: 20000 });
  assert.equal(await editor.getByTestId("kol-draft-summary").inputValue(), "<img src=x onerror=alert(1)>**入组**是主要障碍");
  assert.equal(await page.locator("[data-testid=kol-page] img").count(), 0, "model text reached the page as markup");
  assert.equal(await editor.getByTestId("kol-action-title-0").inputValue(), "整理入组标准 E2E");
  await page.screenshot({ path: join(artifacts_dir(), "kol-draft-editor.png"), fullPage: true });

  // At the small size, with the first button at the window's bottom edge, the second question
  // opens in sight with the focus on its button; once decided, "draft ready" is no longer said.
  const ready = page.locator(".kol-status", { hasText: "草稿已生成，确认后才会写入跟进事项。" });
  await ready.waitFor();
  await page.setViewportSize({ width: 1024, height: 640 });
  try {
    await editor.getByTestId("kol-confirm").evaluate((button) => button.scrollIntoView({ block: "end" }));
    await editor.getByTestId("kol-confirm").click();
    await editor.getByText("保留 1 条洞察，并创建 1 条跟进事项？").waitFor();
    const commit = editor.getByTestId("kol-commit");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "kol-commit");
    // In the window and not under the corner toast.
    assert.equal(await commit.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return box.top >= 0 && box.bottom <= window.innerHeight && !!hit && el.contains(hit);
    }), true, "the second confirmation opened out of sight");
    await page.screenshot({ path: join(artifacts_dir(), "kol-second-confirmation-zh-CN-1024x640.png") });
    await page.keyboard.press("Enter");
    await page.getByTestId("kol-draft-editor").getByText("已确认").waitFor();
    await ready.waitFor({ state: "detached" });
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }

  await page.getByTestId("kol-tab-followups").click();
  await page.getByText("整理入组标准 E2E").waitFor();
  await page.getByTestId("kol-tab-insights").click();
  await page.getByText("入组障碍").first().waitFor();

  // The insight's evidence counts, locates and shows the cited passage, and opens the material it was cut from.
  const insight = page.locator("[data-testid^=kol-insight-]").first();
  await insight.getByTestId("evidence-list").locator("summary").click();
  const citation = insight.getByTestId("evidence-citation").first();
  assert.match(await citation.textContent(), /专家资料 · 访谈纪要\.txt.*入组标准过严.*资料提取正文/);
  await citation.getByTestId("view-source-material").click();
  const passage = page.getByTestId("material-evidence");
  await passage.getByText("张医生指出：入组标准过严").waitFor();
  await page.keyboard.press("Escape");
  await passage.waitFor({ state: "detached" });
  await citation.getByTestId("open-source-record").click();
  const row = page.getByTestId("kol-materials").locator(".is-focused").filter({ hasText: "访谈纪要.txt" });
  await row.waitFor();

  // A description typed right after opening the material is saved and shown again.
  await row.getByRole("button", { name: "查看", exact: true }).click();
  const preview = page.getByTestId("material-preview");
  await preview.waitFor();
  await page.keyboard.type("第一次访谈的纪要 E2E");
  await preview.getByTestId("material-description-save").click();
  await preview.getByText("资料说明已保存。").waitFor();
  await page.keyboard.press("Escape");
  await preview.waitFor({ state: "detached" });
  await row.getByText("第一次访谈的纪要 E2E").waitFor();
  await page.screenshot({ path: join(artifacts_dir(), "kol-materials.png") });
  await row.getByRole("button", { name: "查看", exact: true }).click();
  assert.equal(await page.getByTestId("material-description").inputValue(), "第一次访谈的纪要 E2E");
  await page.screenshot({ path: join(artifacts_dir(), "kol-material-preview.png") });
  await page.keyboard.press("Escape");
  await preview.waitFor({ state: "detached" });
});

const navigate = (page, detail) => page.evaluate((detail) => window.dispatchEvent(new CustomEvent("dashboard:navigate", { detail })), detail);

test("opened at a note it is in view; an inbox note brings its project; files dropped on the window are imported", async () => {
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  const [work] = await calls(page, [["create_work", { title: "随访项目 KOL E2E" }]]);
  const [expert] = await calls(page, [["save_kol_expert", {
    id: null, revision: null, name: "李医生 E2E", institution: "华西医院", department: "", specialty: "", projects: [], archived: false,
  }]]);
  const notes = await calls(page, Array.from({ length: 30 }, (_, i) =>
    ["capture_kol_note", { expertId: expert.id, workId: null, inboxId: null, content: `第 ${i} 次交流`, occurredAt: 1_700_000_000 + i }]));
  const [item] = await calls(page, [["capture_work_note", { content: "收件箱里的随访想法 E2E", workId: work.id }]]);

  const oldest = notes[0].id;
  await navigate(page, { view: "kol", id: expert.id, noteId: oldest });
  const note = page.getByTestId(`kol-note-${oldest}`);
  await note.and(page.locator(".is-focused")).waitFor();
  await page.waitForFunction((id) => {
    const box = document.querySelector(`[data-testid=kol-note-${id}]`).getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  }, oldest, { timeout: 5000 });

  await page.getByText("从收件箱带入已有记录").click();
  await page.getByTestId("kol-inbox").selectOption(String(item.id));
  assert.equal(await page.getByTestId("kol-note").inputValue(), "收件箱里的随访想法 E2E");
  await page.waitForFunction((id) => document.querySelector("[data-testid=kol-note-work]").value === String(id), work.id, { timeout: 5000 });

  await page.getByTestId("kol-tab-materials").click();
  await page.getByTestId("kol-materials").waitFor();
  push_event(state, "drag-drop", { type: "over", paths: [] });
  await page.locator(".kol-materials.is-dropping").waitFor();
  push_event(state, "drag-drop", { type: "drop", paths: [material] });
  await page.locator(".kol-materials.is-dropping").waitFor({ state: "detached" });
  await page.getByTestId("kol-materials").getByText("访谈纪要.txt").waitFor({ timeout: 20000 });
});
