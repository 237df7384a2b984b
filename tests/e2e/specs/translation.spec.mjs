import assert from "node:assert/strict";
import { test } from "node:test";
import { answer_command, session } from "../session.mjs";
import { fake_vendor, open_view, remove_first_connection, reset_frame, route_task } from "./helpers.mjs";

// Answers as a translation model would; a text holding "失败" gets a vendor error.
function translator(body) {
  const asked = JSON.parse(body.messages.at(-1).content);
  if (asked.text.includes("失败")) return { status: 500, content: "upstream exploded" };
  const zh_to_en = asked.direction === "zh_to_en";
  return {
    status: 200,
    content: JSON.stringify({
      schema_version: "qalo.translation.v1",
      translated_text: zh_to_en ? "<img src=x onerror=alert(1)>**Meeting** at 3 pm" : "明天见",
      source_language: zh_to_en ? "zh" : "en",
      target_language: zh_to_en ? "en" : "zh",
    }),
  };
}

test("the translation view translates both ways as background jobs", async (t) => {
  const vendor = await fake_vendor(translator);
  t.after(vendor.close);
  const state = await session();
  const { page } = state;
  await reset_frame(page);
  await route_task(page, vendor.base, "translation", "sk-translate");
  t.after(() => remove_first_connection(page));

  await page.getByTestId("nav-translation").click();
  await page.getByTestId("view-translation").waitFor();
  const source = page.getByTestId("translation-source");
  const translate = page.getByTestId("translation-translate");
  const result = page.getByTestId("translation-result");
  const error = page.getByTestId("translation-error");
  assert.equal(await page.getByTestId("translation-counter").textContent(), "0/20000");
  assert.equal(await result.textContent(), "译文将在这里显示");

  // Blank text starts nothing, by button or by shortcut.
  await source.fill("   ");
  assert.equal(await translate.isDisabled(), true);
  await source.press("Control+Enter");
  assert.equal(vendor.seen.filter((r) => r.method === "POST").length, 0);

  await source.fill("今天下午三点开会");
  await page.getByTestId("translation-direction").getByText("方向：中译英").waitFor();
  assert.equal(await page.getByTestId("translation-counter").textContent(), "8/20000");
  await translate.click();
  await result.getByText("<img src=x onerror=alert(1)>**Meeting** at 3 pm").waitFor();
  assert.equal(await result.locator("img").count(), 0, "model text reached the page as markup");
  await page.getByTestId("translation-status").getByText("译文已经生成").waitFor();

  // Leaving and coming back keeps text and translation.
  await open_view(page, "today");
  await open_view(page, "translation");
  assert.equal(await source.inputValue(), "今天下午三点开会");
  await result.getByText("**Meeting** at 3 pm", { exact: false }).waitFor();

  await page.getByTestId("translation-style-spoken").click();
  await source.fill("See you tomorrow");
  await page.getByTestId("translation-direction").getByText("方向：英译中").waitFor();
  await source.press("Control+Enter");
  await result.getByText("明天见", { exact: true }).waitFor();
  const sent = JSON.parse(vendor.seen.filter((r) => r.method === "POST").at(-1).body);
  assert.deepEqual(JSON.parse(sent.messages.at(-1).content), { direction: "en_to_zh", style: "spoken", text: "See you tomorrow" });

  // A failing model call fails the job; its text shows with its retry, and no earlier text's translation.
  await source.fill("这次会失败");
  await translate.click();
  await error.getByText(/500/).waitFor();
  assert.equal(await result.getByText("明天见").count(), 0);
  await page.getByTestId("translation-status").getByText("这段原文没有译成").waitFor();
  const asked = vendor.seen.filter((r) => r.method === "POST").length;
  const posts = () => vendor.seen.filter((r) => r.method === "POST").length;
  await page.getByTestId("translation-retry").click();
  for (let i = 0; i < 100 && posts() === asked; i += 1) await page.waitForTimeout(100);
  assert.ok(posts() > asked, "the retry asked the model again");
  await error.getByText(/500/).waitFor();

  // A refusal of the back end is shown the same way.
  const restore = answer_command(state, "start_ai_job", (args) => ({
    ok: { id: 900001, command: "translate_text", args: args.request.args, status: "failed", result: null,
          error: "翻译内容不能超过 20000 个字符", created_at: 1, finished_at: 1 },
  }));
  try {
    await source.fill("long enough");
    await translate.click();
    await error.getByText("翻译内容不能超过 20000 个字符", { exact: true }).waitFor();
  } finally {
    restore();
  }

  await page.getByTestId("translation-clear").click();
  assert.equal(await source.inputValue(), "");
  assert.equal(await result.textContent(), "译文将在这里显示");
  assert.equal(await error.count(), 0);
});
