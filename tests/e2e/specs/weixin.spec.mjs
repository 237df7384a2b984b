import assert from "node:assert/strict";
import { test } from "node:test";
import { answer_command, session } from "../session.mjs";
import { open_view, reset_frame } from "./helpers.mjs";

// A tiny SVG, as the program's data URL would carry one.
const QR = "data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHZpZXdCb3g9IjAgMCAyOSAyOSIvPg==";

test("the WeChat section goes from unbound through the QR code to bound and paused", async () => {
  const state = await session();
  const { page } = state;
  // The back end as a small script: the channel's row and the login's answers.
  const channel = { status: { bound: false, enabled: false, connection_state: "unbound", last_received_at: null }, poll: "wait" };
  const calls = [];
  const restores = [
    answer_command(state, "get_weixin_status", () => ({ ok: channel.status })),
    answer_command(state, "begin_weixin_login", () => ({ ok: { state: "wait", qr_image: QR } })),
    answer_command(state, "poll_weixin_login", () => {
      calls.push("poll");
      if (channel.poll === "confirmed") {
        channel.status = { bound: true, enabled: true, connection_state: "connected", last_received_at: null };
      }
      return { ok: { state: channel.poll, qr_image: null } };
    }),
    answer_command(state, "set_weixin_enabled", (args) => {
      calls.push(`enabled:${args.enabled}`);
      channel.status = { ...channel.status, enabled: args.enabled, connection_state: args.enabled ? "connecting" : "disabled" };
      return { ok: channel.status };
    }),
    answer_command(state, "unlink_weixin", () => {
      channel.status = { bound: false, enabled: false, connection_state: "unbound", last_received_at: null };
      return { ok: channel.status };
    }),
  ];
  try {
    await reset_frame(page);
    await open_view(page, "settings");
    const section = page.getByTestId("weixin-section");
    const status = page.getByTestId("weixin-status");
    await section.getByText("未绑定", { exact: true }).waitFor();
    assert.equal(await page.getByTestId("weixin-scan").textContent(), "扫码绑定并启用");
    assert.equal(await page.getByTestId("weixin-toggle").count(), 0);
    assert.equal(await page.getByTestId("weixin-unlink").count(), 0);
    assert.equal(await page.getByTestId("weixin-qr").count(), 0);

    // Binding: the code shows while the phone has not confirmed.
    await page.getByTestId("weixin-scan").click();
    const qr = page.getByTestId("weixin-qr");
    await qr.waitFor();
    assert.equal(await qr.getAttribute("src"), QR);
    assert.equal(await qr.getAttribute("alt"), "请用本人微信扫描此绑定二维码");
    assert.equal(await page.getByTestId("weixin-login-state").textContent(), "请用本人微信扫码，并在手机上确认");
    channel.poll = "need_verifycode";
    await page.getByTestId("weixin-code").waitFor();
    await page.getByTestId("weixin-code").fill("123");
    assert.equal(await page.getByTestId("weixin-code-submit").isDisabled(), true);
    await page.getByTestId("weixin-code").fill("12a4");
    assert.equal(await page.getByTestId("weixin-code-submit").isDisabled(), true);

    // Confirmed: the code goes and the row's state shows.
    channel.poll = "confirmed";
    await qr.waitFor({ state: "hidden" });
    await status.getByText("已连接，仅接收本人私聊").waitFor();
    assert.equal(await page.getByTestId("weixin-scan").textContent(), "重新扫码绑定");
    assert.equal(await page.getByTestId("weixin-toggle").textContent(), "暂停接收");
    await page.getByTestId("weixin-unlink").waitFor();

    // Paused.
    await page.getByTestId("weixin-toggle").click();
    await status.getByText("已暂停").waitFor();
    assert.equal(await page.getByTestId("weixin-toggle").textContent(), "启用接收");
    assert.ok(calls.includes("enabled:false"));

    // Unlinked again, for the specs after this one.
    await page.getByTestId("weixin-unlink").click();
    await status.getByText("未绑定").waitFor();
  } finally {
    for (const restore of restores) restore();
  }
});
