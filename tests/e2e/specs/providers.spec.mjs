import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { artifacts_dir, fail_command, session } from "../session.mjs";
import { LONG_WORD, expect_no_sideways_overflow, fake_vendor, open_view, reset_frame } from "./helpers.mjs";

async function toast(page, text) {
  await page.locator(".toast", { hasText: text }).first().waitFor();
}

test("a provider from a template serves the translation route after refresh and test", async (t) => {
  const vendor = await fake_vendor();
  t.after(vendor.close);
  const { page } = await session();
  await reset_frame(page);
  await open_view(page, "settings");
  const section = page.getByTestId("settings-providers");
  await section.getByText("尚未添加连接。选择厂商后即可配置。").waitFor();

  await section.getByTestId("provider-add").click();
  const dialog = page.getByRole("dialog", { name: "添加连接" });
  await dialog.waitFor();
  assert.equal(await dialog.getByTestId("connection-template").inputValue(), "deepseek");
  assert.equal(await dialog.getByTestId("connection-nickname").inputValue(), "DeepSeek");
  await dialog.getByText("端点与认证设置").click();
  await dialog.getByTestId("connection-base-url").fill(`${vendor.base}/v1`);
  await dialog.getByTestId("connection-models-endpoint").fill(`${vendor.base}/v1/models`);
  await dialog.getByTestId("connection-key").fill("sk-first");
  await dialog.getByTestId("connection-save").click();
  await dialog.waitFor({ state: "detached" });
  await toast(page, "连接已保存");

  // The saved connection's group is open.
  await section.getByText("DeepSeek · 1 个连接").waitFor();
  const card = section.locator(".provider-card").first();
  await card.getByTestId("provider-key-state").getByText("已配置 Key").waitFor();
  await toast(page, "远程目录：1 个模型 · 0 个待配置协议");
  await card.getByTestId("provider-key").fill("sk-pasted");
  await card.getByTestId("provider-key-save").click();
  await toast(page, "API Key 已保存");
  assert.equal(await card.getByTestId("provider-key").inputValue(), "");

  // Saving fetched the catalogue with the key typed then; a refresh asks with the key stored now.
  assert.equal(vendor.seen.find((r) => r.method === "GET")?.authorization, "Bearer sk-first");
  await card.getByTestId("provider-refresh").click();
  await toast(page, "远程目录：1 个模型 · 0 个待配置协议");
  assert.equal(vendor.seen.filter((r) => r.method === "GET").at(-1).authorization, "Bearer sk-pasted");

  // The refresh opened the panels that show its models.
  await card.getByText("Chat Completions · 3").waitFor();
  const row = card.getByTestId("model-row-fake-chat");
  await row.getByText("远程目录已列出").waitFor();
  assert.equal(await card.getByTestId("model-row-deepseek-v4-pro").getByText("当前目录未列出").count(), 1);

  await row.getByTestId("model-test").click();
  await toast(page, "连接测试成功");
  assert.ok(vendor.seen.some((r) => r.method === "POST" && r.authorization === "Bearer sk-pasted"));
  await row.getByTestId("model-toggle").click();
  await toast(page, "模型已停用");
  await row.getByText("已停用").waitFor();
  await row.getByTestId("model-toggle").click();
  await toast(page, "模型已启用");
  await row.getByText("已启用").waitFor();

  const routing = page.getByTestId("route-translation");
  await routing.locator("select").selectOption({ label: "DeepSeek · fake-chat · Chat Completions" });
  await toast(page, "任务路由已保存");
  await routing.getByText("单独指定 · DeepSeek · fake-chat").waitFor();
  await page.getByTestId("route-general").getByText("未单独指定的任务使用此模型").waitFor();

  // Editing a model starts in the first field that can be typed in, not in its fixed ID.
  const edit = row.getByRole("button", { name: "编辑", exact: true });
  await edit.click();
  const model_dialog = page.getByRole("dialog", { name: "编辑模型" });
  await model_dialog.waitFor();
  assert.equal(await model_dialog.getByLabel("显示名称").evaluate((el) => el === document.activeElement), true);
  await page.keyboard.press("Escape");
  await model_dialog.waitFor({ state: "detached" });
  assert.equal(await edit.evaluate((el) => el === document.activeElement), true);

  // Leave the window as the next specs expect it.
  await card.getByRole("button", { name: "删除", exact: true }).click();
  await page.getByRole("dialog", { name: "删除连接" }).getByRole("button", { name: "删除连接" }).click();
  await toast(page, "连接已删除");
  await section.getByText("尚未添加连接。选择厂商后即可配置。").waitFor();
});

// Where the Settings view scrolls, and the columns inside it.
const COLUMNS = ".content, .settings__content, [data-testid=settings-providers]";

async function in_viewport(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  });
}

test("an OpenAI-compatible endpoint gives a tested, enabled model in one action after saving, and becomes the default in one more", async (t) => {
  const vendor = await fake_vendor(undefined, [
    { id: "compat-chat", object: "model" }, { id: "compat-embed", object: "model", type: "embedding" },
  ]);
  t.after(vendor.close);
  const state = await session();
  const { page } = state;
  t.after(() => page.setViewportSize({ width: 1280, height: 800 }));
  await reset_frame(page);
  for (const [width, height] of [[1280, 800], [1024, 640]]) {
    await page.setViewportSize({ width, height });
    await open_view(page, "settings");
    const section = page.getByTestId("settings-providers");
    await section.getByTestId("provider-add").click();
    const dialog = page.getByRole("dialog", { name: "添加连接" });
    await dialog.getByTestId("connection-vendor").selectOption("custom");
    await dialog.getByTestId("connection-nickname").fill(`兼容端点 ${width}`);
    await dialog.getByTestId("connection-key").fill("sk-compat");
    await dialog.getByTestId("connection-base-url").fill(`${vendor.base}/v1/`);
    // The discovery address follows the base, and the connection's protocol is chosen once.
    assert.equal(await dialog.getByTestId("connection-models-endpoint").inputValue(), `${vendor.base}/v1/models`);
    assert.equal(await dialog.getByTestId("connection-protocol").inputValue(), "chat_completions");
    for (const lang of ["zh-CN", "en-US"]) {
      // The page's language switch, behind the dialog.
      if (lang === "en-US") await page.evaluate(() => document.querySelector("[data-testid=settings-language]").click());
      await page.getByTestId("connection-protocol").scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(artifacts_dir(), `provider-custom-dialog-${lang}-${width}x${height}.png`) });
    }
    await page.evaluate(() => document.querySelector("[data-testid=settings-language]").click());
    await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
    await dialog.getByTestId("connection-save").click();
    await dialog.waitFor({ state: "detached" });

    // Saving fetched the catalogue. Action one: test; no panel needs opening before it.
    const card = section.locator(".provider-card", { hasText: `兼容端点 ${width}` });
    await toast(page, "远程目录：2 个模型 · 1 个待配置协议");
    const row = card.getByTestId("model-row-compat-chat");
    await row.getByText("已启用").waitFor({ timeout: 3000 });
    await row.getByTestId("model-test").click({ timeout: 3000 });
    await toast(page, "连接测试成功");
    await row.getByText("连接测试已通过").waitFor();
    // With no default chosen yet, the first working model is offered as the default.
    if (width === 1280) {
      await row.getByTestId("model-make-default").click();
      await toast(page, "已将 compat-chat 设为默认模型");
      // The routing section reads the routes again on its own beat.
      await page.waitForFunction(() => /compat-chat/.test(
        document.querySelector("[data-testid=route-general] select")?.selectedOptions[0]?.textContent ?? ""), null, { timeout: 15000 });
      assert.equal(await row.getByTestId("model-make-default").count(), 0);
    }
    assert.ok(vendor.seen.some((r) => r.method === "POST" && r.url === "/v1/chat/completions"));
    const embed = card.getByTestId("model-row-compat-embed");
    await embed.getByText("待配置协议").waitFor();
    assert.equal(await embed.getByTestId("model-toggle").isDisabled(), true, "an embedding model is no chat model");

    // A model given a protocol by hand stays in view in its new group.
    await embed.getByRole("button", { name: "编辑", exact: true }).click();
    const editor = page.getByRole("dialog", { name: "编辑模型" });
    await editor.locator("select").selectOption("responses");
    await editor.getByTestId("model-save").click();
    await editor.waitFor({ state: "detached" });
    await card.getByText("Responses · 1").waitFor();
    await page.waitForFunction(() => {
      const r = document.querySelector("[data-testid=model-row-compat-embed]")?.getBoundingClientRect();
      return r && r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;
    });
    assert.ok(await in_viewport(card.getByTestId("model-row-compat-embed")));

    // A long failure wraps in the status line instead of pushing the column sideways.
    const restore = fail_command(state, "refresh_provider_models", `模型目录请求失败，请检查网络和地址：${vendor.base}/${LONG_WORD}`);
    await card.getByTestId("provider-refresh").click();
    const line = section.locator(".status-line--error");
    await line.waitFor();
    restore();
    await expect_no_sideways_overflow(page, COLUMNS, `${width}x${height}`);
    await section.getByTestId("provider-add").scrollIntoViewIfNeeded();
    assert.ok(await in_viewport(section.getByTestId("provider-add")), "添加连接 is cut off");
    await page.evaluate(() => document.querySelectorAll(".toast button[aria-label]").forEach((b) => b.click()));
    for (const lang of ["zh-CN", "en-US"]) {
      if (lang === "en-US") await page.getByTestId("settings-language").click();
      await card.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(artifacts_dir(), `provider-custom-card-${lang}-${width}x${height}.png`) });
    }
    await page.getByTestId("settings-language").click();
    await page.waitForFunction(() => document.documentElement.lang === "zh-CN");

    await card.getByRole("button", { name: "删除", exact: true }).click();
    await page.getByRole("dialog", { name: "删除连接" }).getByRole("button", { name: "删除连接" }).click();
    await toast(page, "连接已删除");
  }
  await page.getByTestId("settings-providers").getByText("尚未添加连接。选择厂商后即可配置。").waitFor();
});
