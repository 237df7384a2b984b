import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { answer_command, artifacts_dir, session } from "../session.mjs";
import { open_view, reset_frame, set_language } from "./helpers.mjs";

// A one-page PDF with a text layer in Helvetica, and with a picture beside it when asked.
function text_pdf(line, picture = false) {
  const content = `BT /F1 11 Tf 56 760 Td (${line}) Tj ET\n${picture ? "q 100 0 0 100 56 600 cm /Im1 Do Q\n" : ""}`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << /Font << /F1 3 0 R >> "
      + `${picture ? "/XObject << /Im1 6 0 R >> " : ""}>> >>`,
    `<< /Length ${content.length} >>\nstream\n${content}endstream`,
  ];
  if (picture) {
    objects.push("<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length 1 >>\nstream\nA\nendstream");
  }
  let out = "%PDF-1.4\n";
  const offsets = objects.map((object, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`;
  return `${out}trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

const folder = mkdtempSync(join(tmpdir(), "qalo-materials-"));
const report = join(folder, "quarterly.pdf");
writeFileSync(report, text_pdf("Quarterly report of the trial sites"));
const figures = join(folder, "figures.pdf");
writeFileSync(figures, text_pdf("Figures of the trial sites", true));
const thesis = join(folder, "thesis.tex");
writeFileSync(thesis, "\\section{Introduction}\n");

const NOTE = "已读取可提取正文；图表、扫描页或嵌入图片尚未核对，可尝试模型完整读取。";
const NO_MODEL = "尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。";
// The same note as the English page shows it.
const NOTE_IN_ENGLISH = "The extractable text was read; charts, scanned pages and embedded images are not checked yet. "
  + "A full model reading can cover them. No expert analysis model is chosen yet; choose one under “Settings › AI task routing” and read again.";

test("read locally with no model chosen, each material says what it holds and why, never internal text", async () => {
  // Text read whole is ready; a document with pictures keeps the note that a model could read them.
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  await open_view(page, "kol");
  await page.getByTestId("kol-new").click();
  await page.getByTestId("kol-name").fill("陈医生 资料 E2E");
  await page.getByTestId("kol-institution").fill("华山医院");
  await page.getByTestId("kol-save-expert").click();
  await page.getByTestId("kol-profile-editor").waitFor({ state: "detached" });
  await page.getByTestId("kol-tab-materials").click();

  const restore = answer_command(state, "plugin:dialog|open", () => ({ ok: [report, figures, thesis] }));
  const panel = page.getByTestId("kol-materials");
  try {
    await page.getByTestId("kol-upload").click();
    await panel.getByText(NOTE + NO_MODEL).waitFor({ timeout: 20000 });
    await panel.getByText(`暂不支持在本地读取 .tex 文件的正文。${NO_MODEL}`).waitFor({ timeout: 20000 });
  } finally {
    restore();
  }
  const whole = panel.locator("li").filter({ hasText: "quarterly.pdf" });
  await whole.getByText("可用于分析").waitFor({ timeout: 20000 });
  assert.equal(await whole.getByTestId(/^material-note-/).count(), 0, "a document read whole has no note");
  const text = await panel.textContent();
  for (const internal of ["migration error", "kol_analysis", "配置错误", "未配置任务路由"]) {
    assert.ok(!text.includes(internal), `the list shows "${internal}"`);
  }
  const dir = artifacts_dir();
  for (const [width, height] of [[1024, 640], [1280, 800]]) {
    await page.setViewportSize({ width, height });
    for (const lang of ["zh-CN", "en-US"]) {
      await set_language(page, lang);
      await panel.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(dir, `materials-list-${lang}-${width}x${height}.png`) });
      await panel.locator("li").filter({ hasText: "figures.pdf" }).getByTestId(/^material-view-/).click();
      const preview = page.getByTestId("material-preview");
      await preview.getByTestId("material-preview-note").waitFor();
      assert.equal(await preview.getByTestId("material-preview-note").textContent(), lang === "en-US" ? NOTE_IN_ENGLISH : NOTE + NO_MODEL);
      await preview.getByText("Figures of the trial sites").waitFor();
      const shown = await preview.textContent();
      assert.ok(!shown.includes("migration error") && !shown.includes("kol_analysis"), shown);
      await page.screenshot({ path: join(dir, `materials-preview-${lang}-${width}x${height}.png`) });
      await page.keyboard.press("Escape");
      await preview.waitFor({ state: "detached" });
    }
  }
  await reset_frame(page);
});

const running_import = {
  id: 9001, command: "import_kol_materials", args: { expertId: 1 }, status: "running", result: null, error: null,
  created_at: Math.floor(Date.now() / 1000), progress: { stage: "reading", file: "二〇二六年多中心随访研究方案与伦理委员会审查意见汇总（修订版）使用手册.pdf", index: 2, total: 5 },
};
const directory = { id: 9002, name: "资料目录 E2E", root_path: folder, works: [] };

test("a long import names its file and keeps its count in the task centre; a first index shows at the head of the Workspace view and in the task centre", async () => {
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  const restores = [
    answer_command(state, "list_ai_jobs", () => ({ ok: [running_import] })),
    answer_command(state, "get_project_directories", () => ({ ok: [directory] })),
    answer_command(state, "workspace_sync_status", () => ({ ok: { workspace_id: directory.id, watching: true, file_count: 0 } })),
    answer_command(state, "workspace_document_status", () => ({
      ok: {
        workspace_id: directory.id, total: 0, ready: 0, pending: 0, unsupported: 0, failed: 0, needs_ocr: 0, too_large: 0, indexing: true,
        index_progress: { done: 1200, total: 20000 },
      },
    })),
    answer_command(state, "list_workspace_indexing", () => ({
      ok: [{ workspace_id: directory.id, name: directory.name, progress: { done: 1200, total: 20000 } }],
    })),
    answer_command(state, "list_workspace_documents", () => ({
      ok: [{ id: 1, workspace_id: directory.id, relative_path: "空白.docx", extract_status: "empty",
        error_message: "未找到可提取的正文，文件可能为空" }],
    })),
  ];
  try {
    const dir = artifacts_dir();
    for (const [width, height] of [[1024, 640], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      for (const [lang, count, indexing, head, index_line] of [
        ["zh-CN", "（2/5）", "正在建立文档索引", "正在建立文档索引：已处理 1200/20000 个文件", "已处理 1200/20000 个文件"],
        ["en-US", " (2 of 5)", "Indexing documents", "Indexing documents: 1200 of 20000 processed", "1200 of 20000 processed"],
      ]) {
        await set_language(page, lang);
        await page.getByTestId("task-toggle").click();
        const progress = page.getByTestId("task-line-progress").filter({ hasText: "使用手册.pdf" });
        await progress.waitFor();
        // The count is drawn whole inside the line, however long the name.
        const kept = await progress.evaluate((line) => {
          const shown = line.querySelector(".task-line__count");
          const a = shown.getBoundingClientRect();
          const b = line.getBoundingClientRect();
          return { text: shown.textContent, inside: a.width > 0 && a.right <= b.right + 0.5 && a.left >= b.left - 0.5 };
        });
        assert.deepEqual(kept, { text: count, inside: true });
        await page.getByTestId("task-index-line").filter({ hasText: index_line }).waitFor();
        await page.screenshot({ path: join(dir, `task-progress-${lang}-${width}x${height}.png`) });
        await page.getByTestId("task-toggle").click();
        await open_view(page, "workspace");
        await page.getByTestId("workspace-documents-status").filter({ hasText: indexing }).waitFor();
        await page.getByTestId("workspace-index-notice").filter({ hasText: head }).waitFor();
        await page.screenshot({ path: join(dir, `workspace-index-head-${lang}-${width}x${height}.png`) });
        await page.getByTestId("workspace-documents").scrollIntoViewIfNeeded();
        await page.screenshot({ path: join(dir, `workspace-indexing-${lang}-${width}x${height}.png`) });
      }
    }
  } finally {
    for (const restore of restores) restore();
  }
  // With the faked index gone from the next answer, the task centre says that it is done.
  await reset_frame(page);
  const done = page.getByTestId("toast").filter({ hasText: "“资料目录 E2E”的文档索引已完成" });
  await done.waitFor();
  await done.getByRole("button", { name: "取消" }).click();
});

test("a folder of thousands of files shows a page of its files and of its documents, with pagers in reach", async () => {
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  const big = { id: 9003, name: "大目录 E2E", root_path: folder, projects: [] };
  const files = Array.from({ length: 2800 }, (_, i) => {
    const name = `随访记录 ${String(i).padStart(4, "0")}.txt`;
    return { name, path: join(folder, name), is_dir: false, modified: 1_797_000_000, size: 2048 };
  });
  const documents = files.map((file, i) => ({ id: i + 1, relative_path: file.name, extract_status: i % 50 ? "ready" : "unsupported", error_message: null }));
  const pages = [];
  const restores = [
    answer_command(state, "get_project_directories", () => ({ ok: [big] })),
    answer_command(state, "list_dir", () => ({ ok: files })),
    answer_command(state, "workspace_sync_status", () => ({ ok: { workspace_id: big.id, watching: false, baseline_count: files.length, last_scan: 1_797_000_000 } })),
    answer_command(state, "workspace_document_status", () => ({
      ok: { workspace_id: big.id, total: files.length, ready: 2744, pending: 0, unsupported: 56, failed: 0, needs_ocr: 0, too_large: 0, indexing: false, index_progress: null },
    })),
    answer_command(state, "list_workspace_documents", (args) => {
      pages.push([args.offset, args.limit]);
      return { ok: documents.slice(args.offset, args.offset + args.limit) };
    }),
  ];
  try {
    await open_view(page, "workspace");
    await page.getByTestId("workspace-entry").first().waitFor();
    assert.equal(await page.getByTestId("workspace-entry").count(), 100);
    const more = page.getByTestId("workspace-documents").locator("summary");
    await more.click();
    await page.getByTestId("workspace-more-documents").getByText("随访记录 0008.txt").waitFor();
    assert.ok(pages.every(([, limit]) => limit <= 50), JSON.stringify(pages));
    assert.ok(await page.locator("main").evaluate((main) => main.getElementsByTagName("*").length) < 5000);
    const dir = artifacts_dir();
    for (const [width, height] of [[1024, 640], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      for (const lang of ["zh-CN", "en-US"]) {
        await set_language(page, lang);
        for (const [name, pager] of [["files", page.locator(".pager").first()], ["documents", page.getByTestId("workspace-documents").locator(".pager")]]) {
          await pager.scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(dir, `workspace-big-${name}-${lang}-${width}x${height}.png`) });
        }
      }
    }
  } finally {
    for (const restore of restores) restore();
    await page.setViewportSize({ width: 1280, height: 800 });
  }
  await reset_frame(page);
});
