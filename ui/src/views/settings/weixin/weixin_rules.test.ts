import { describe, expect, it } from "vitest";
import { ends_polling, is_verify_code, state_label } from "./weixin_rules";

const zh = "zh-CN";
const en = "en-US";

describe("weixin view rules", () => {
  it("labels every state and falls back for unknown ones", () => {
    expect(state_label("connected", zh)).toBe("已连接，仅接收本人私聊");
    expect(state_label("disabled", en)).toBe("Paused");
    expect(state_label("something_new", zh)).toBe("等待连接");
    expect(state_label("toString", en)).toBe("Waiting for connection");
  });

  it("accepts only 4 to 12 digits as a verification code", () => {
    const cases: [string, boolean][] = [
      ["1234", true],
      ["123456789012", true],
      ["123", false],
      ["1234567890123", false],
      ["12a4", false],
      [" 1234", false],
    ];
    for (const [raw, ok] of cases) expect(is_verify_code(raw)).toBe(ok);
  });

  it("stops polling on the login's final states only", () => {
    expect(["expired", "verify_code_blocked", "binded_redirect"].every(ends_polling)).toBe(true);
    expect(["wait", "scaned", "need_verifycode", "confirmed"].some(ends_polling)).toBe(false);
  });
});
