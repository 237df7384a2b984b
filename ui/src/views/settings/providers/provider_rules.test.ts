import { describe, expect, it } from "vitest";
import type { ProviderModelView } from "../../../api/ai";
import {
  access_label, auth_label, discovery_after, is_usable, protocol_groups, read_folds, refresh_error_text, request_url, reveal_keys,
  saved_capabilities,
} from "./provider_rules";

const en = "en-US";

function model(patch: Partial<ProviderModelView>): ProviderModelView {
  return {
    id: 1, provider_id: 1, model_id: "m", display_name: "M", protocol: "chat_completions", endpoint_path: "/chat/completions",
    capabilities_json: "{}", source: "remote", enabled: true, available: true, created_at: 0, updated_at: 0, ...patch,
  };
}

describe("model rules", () => {
  it.each([
    ["settled remote", {}, true, "Listed in remote catalog"],
    ["needs a protocol", { capabilities_json: '{"needs_protocol":true}' }, false, "Protocol required"],
    ["unsupported protocol", { capabilities_json: '{"unsupported_protocol":"gemini"}' }, false, "Unsupported protocol"],
    ["false markers", { capabilities_json: '{"needs_protocol":false,"unsupported_protocol":null}' }, true, "Listed in remote catalog"],
    ["unknown protocol", { protocol: "gemini" }, false, "Protocol required"],
    ["capabilities not an object", { capabilities_json: "[1]", source: "template" }, true, "Catalog only · access unverified"],
    ["left the catalog", { available: false, source: "manual" }, true, "Not in current catalog"],
    ["hand kept", { source: "legacy" }, true, "Manual · access unverified"],
  ] as const)("%s", (_name, patch, usable, label) => {
    const m = model(patch);
    expect(is_usable(m)).toBe(usable);
    expect(access_label(m, en)).toBe(label);
  });

  it.each([
    ["a tested manual model", { source: "manual" }, "Connection test passed"],
    ["a tested template model", { source: "template" }, "Connection test passed"],
    ["a tested model whose protocol is still unknown", { capabilities_json: '{"needs_protocol":true}' }, "Protocol required"],
  ] as const)("after a passed test: %s", (_name, patch, label) => {
    expect(access_label(model(patch), en, true)).toBe(label);
  });

  it("points a refresh without a directory address at the field that takes one", () => {
    expect(refresh_error_text("未配置经过确认的模型目录地址", en)).toMatch(/Model discovery URL \(optional\).*Settings → Endpoint and authentication/);
    expect(refresh_error_text("模型目录 HTTP 404，未修改已有目录", en)).toBe("模型目录 HTTP 404，未修改已有目录");
  });

  it("groups usable models by protocol in table order, the rest last", () => {
    const groups = protocol_groups([
      model({ id: 1 }), model({ id: 2, protocol: "responses" }), model({ id: 3, capabilities_json: '{"needs_protocol":true}' }),
    ]);
    expect(groups.map((g) => [g.group, g.models.map((m) => m.id)])).toEqual([["responses", [2]], ["chat_completions", [1]], ["unknown", [3]]]);
  });

  it("drops the protocol markers from a hand save", () => {
    expect(saved_capabilities(model({ capabilities_json: '{"needs_protocol":true,"unsupported":1,"unsupported_protocol":"x","docs_url":"d"}' })))
      .toBe('{"docs_url":"d"}');
    expect(saved_capabilities(null)).toBe("{}");
  });

  it("previews gateway request URLs and their authentication", () => {
    expect(request_url("https://opencode.ai/zen/", "responses", "/responses")).toBe("https://opencode.ai/zen/v1/responses");
    expect(request_url("https://opencode.ai/zen/go", "anthropic_messages", "/messages")).toBe("https://opencode.ai/zen/go/v1/messages");
    expect(request_url("https://opencode.ai/zen", "responses", "/v1/responses")).toBe("https://opencode.ai/zen/v1/responses");
    const url = request_url("https://opencode.ai/zen/go", "anthropic_messages", "/messages");
    expect(auth_label("bearer", "anthropic_messages", url, en)).toBe("x-api-key");
    expect(auth_label("bearer", "chat_completions", "https://x/chat/completions", en)).toBe("Bearer");
    expect(auth_label("none", "anthropic_messages", url, en)).toBe("No authentication");
  });

  it("reads fold states from both keys, the new one winning", () => {
    const items: Record<string, string> = {
      "qalo.provider-model-folds": '{"3":true,"4":5,"5":false}',
      "qalo.provider-folds.v2": '{"models:5":true,"vendor:X":"open"}',
    };
    const storage = { getItem: (k: string) => items[k] ?? null, setItem: () => {} };
    expect(read_folds(storage)).toEqual({ "models:3": true, "models:5": true });
    expect(read_folds({ getItem: () => "{", setItem: () => {} })).toEqual({});
  });

  it.each([
    ["a new base fills the empty field", "", "", "https://api.example.com/v1/", "https://api.example.com/v1/models"],
    ["the field follows its base", "https://a/v1", "https://a/v1/models", "https://b/v2", "https://b/v2/models"],
    ["an address of the user's own stays", "https://a/v1", "https://a/list", "https://b/v1", "https://a/list"],
    ["a cleared base clears a following field", "https://a/v1", "https://a/v1/models", " ", ""],
  ] as const)("discovery address: %s", (_name, before, discovery, after, expected) => {
    expect(discovery_after(before, discovery, after)).toBe(expected);
  });

  it("reveals the panels that hold the models an action wrote", () => {
    const waiting = model({ id: 3, capabilities_json: '{"needs_protocol":true}' });
    expect(reveal_keys("custom", 7, [model({ id: 1 }), model({ id: 2 }), waiting]))
      .toEqual(["vendor:custom", "models:7", "protocol:7:chat_completions", "protocol:7:unknown"]);
    expect(reveal_keys("DeepSeek", 2, [])).toEqual(["vendor:DeepSeek"]);
  });
});
