import assert from "node:assert/strict";
import { test } from "node:test";
import { session } from "../session.mjs";
import { fake_vendor, open_view, reset_frame } from "./helpers.mjs";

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

  await section.getByText("DeepSeek · 1 个连接").click();
  const card = section.locator(".provider-card").first();
  await card.getByTestId("provider-key-state").getByText("已配置 Key").waitFor();
  await card.getByTestId("provider-key").fill("sk-pasted");
  await card.getByTestId("provider-key-save").click();
  await toast(page, "API Key 已保存");
  assert.equal(await card.getByTestId("provider-key").inputValue(), "");

  await card.getByTestId("provider-refresh").click();
  await toast(page, "远程目录：1 个模型 · 0 个待配置协议");
  const directory_get = vendor.seen.find((r) => r.method === "GET");
  assert.equal(directory_get.authorization, "Bearer sk-pasted");

  await card.getByText(/^模型 · 3/).click();
  await card.getByText("Chat Completions · 3").click();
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

  // Leave the window as the next specs expect it.
  await card.getByRole("button", { name: "删除", exact: true }).click();
  await page.getByRole("dialog", { name: "删除连接" }).getByRole("button", { name: "删除连接" }).click();
  await toast(page, "连接已删除");
  await section.getByText("尚未添加连接。选择厂商后即可配置。").waitFor();
});
