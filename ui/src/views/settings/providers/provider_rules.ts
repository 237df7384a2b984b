import type { ProviderConnection, ProviderModelView, ProviderTemplate } from "../../../api/ai";

export const PROTOCOLS = [
  { protocol: "responses", label: "Responses", endpoint: "/responses" },
  { protocol: "chat_completions", label: "Chat Completions", endpoint: "/chat/completions" },
  { protocol: "anthropic_messages", label: "Anthropic Messages", endpoint: "/messages" },
] as const;

export type Texts = (zh: string, en: string) => string;

export function protocol_label(protocol: string): string {
  return PROTOCOLS.find((p) => p.protocol === protocol)?.label ?? protocol;
}

export function is_protocol(value: string): boolean {
  return PROTOCOLS.some((p) => p.protocol === value);
}

export function template_of(templates: ProviderTemplate[], kind: string): ProviderTemplate | undefined {
  return templates.find((t) => t.kind === kind);
}

export function vendor_of(connection: ProviderConnection, templates: ProviderTemplate[]): string {
  const t = template_of(templates, connection.template_kind);
  if (t) return t.vendor;
  if (connection.template_kind.startsWith("opencode")) return "OpenCode";
  if (connection.template_kind.startsWith("deepseek")) return "DeepSeek";
  if (connection.template_kind === "custom") return "custom";
  return connection.provider_type;
}

export function vendor_groups(connections: ProviderConnection[], templates: ProviderTemplate[]) {
  const groups = new Map<string, ProviderConnection[]>();
  for (const c of connections) {
    const vendor = vendor_of(c, templates);
    groups.set(vendor, [...(groups.get(vendor) ?? []), c]);
  }
  return [...groups.entries()].map(([vendor, members]) => ({ vendor, connections: members }));
}

export function template_vendors(templates: ProviderTemplate[]): string[] {
  return [...new Set(templates.map((t) => t.vendor))];
}

export function capabilities(model: ProviderModelView): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(model.capabilities_json);
    return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function true_like(value: unknown): boolean {
  return !(value === undefined || value === false || value === null || value === 0 || value === "");
}

export function is_usable(model: ProviderModelView): boolean {
  const caps = capabilities(model);
  return is_protocol(model.protocol) && !["needs_protocol", "unsupported", "unsupported_protocol"].some((k) => true_like(caps[k]));
}

export function protocol_groups(models: ProviderModelView[]) {
  const groups: { group: string; models: ProviderModelView[] }[] = PROTOCOLS.map((p) => ({
    group: p.protocol as string,
    models: models.filter((m) => is_usable(m) && m.protocol === p.protocol),
  }));
  groups.push({ group: "unknown", models: models.filter((m) => !is_usable(m)) });
  return groups.filter((g) => g.models.length > 0);
}

// `tested`: the model passed a connection test in this view, which is what confirms account access.
export function access_label(model: ProviderModelView, p: Texts, tested = false): string {
  const caps = capabilities(model);
  if (true_like(caps.unsupported) || true_like(caps.unsupported_protocol)) return p("当前不支持此协议", "Unsupported protocol");
  if (!is_usable(model)) return p("待配置协议", "Protocol required");
  if (tested) return p("连接测试已通过", "Connection test passed");
  if (!model.available) return p("当前目录未列出", "Not in current catalog");
  if (model.source === "template") return p("内置目录 · 账户权限未验证", "Catalog only · access unverified");
  if (model.source === "manual" || model.source === "legacy") return p("手动配置 · 账户权限未验证", "Manual · access unverified");
  return p("远程目录已列出", "Listed in remote catalog");
}

export function request_url(base_url: string, protocol: string, endpoint_path: string): string {
  let base = base_url.replace(/\/+$/, "");
  const canonical = PROTOCOLS.some((p) => p.protocol === protocol && p.endpoint === endpoint_path);
  if ((base.endsWith("/zen") || base.endsWith("/zen/go")) && canonical) base += "/v1";
  return base + endpoint_path;
}

export function auth_label(auth_mode: string, protocol: string, url: string, p: Texts): string {
  if (auth_mode === "none") return p("无需认证", "No authentication");
  const gateway_messages = protocol === "anthropic_messages" && (url.endsWith("/zen/v1/messages") || url.endsWith("/zen/go/v1/messages"));
  if (auth_mode === "api_key" || gateway_messages) return "x-api-key";
  return "Bearer";
}

export const FOLDS_KEY = "qalo.provider-folds.v2";
export const OLD_FOLDS_KEY = "qalo.provider-model-folds";

function booleans(text: string | null): Record<string, boolean> {
  if (!text) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter(([, v]) => typeof v === "boolean")) as Record<string, boolean>;
  } catch {
    return {};
  }
}

export function read_folds(storage: FoldStorage | undefined): Record<string, boolean> {
  try {
    if (!storage) return {};
    const old = Object.fromEntries(Object.entries(booleans(storage.getItem(OLD_FOLDS_KEY))).map(([id, v]) => [`models:${id}`, v]));
    return { ...old, ...booleans(storage.getItem(FOLDS_KEY)) };
  } catch {
    return {};
  }
}

export function write_folds(storage: FoldStorage | undefined, folds: Record<string, boolean>): void {
  try {
    storage?.setItem(FOLDS_KEY, JSON.stringify(folds));
  } catch {
    // A full or blocked storage only forgets fold states.
  }
}

export type FoldStorage = Pick<Storage, "getItem" | "setItem">;

// The capabilities a hand save sends: the protocol markers are the user's to settle.
export function saved_capabilities(model: ProviderModelView | null): string {
  const caps = model ? { ...capabilities(model) } : {};
  delete caps.needs_protocol;
  delete caps.unsupported;
  delete caps.unsupported_protocol;
  return JSON.stringify(caps);
}

export function model_form_valid(f: { model_id: string; display_name: string; protocol: string; endpoint_path: string }): boolean {
  const endpoint = f.endpoint_path.trim();
  return f.model_id.trim() !== "" && f.display_name.trim() !== "" && is_protocol(f.protocol) && endpoint.startsWith("/") && !endpoint.includes("..");
}

// The refresh's own text for a connection without a directory address says nothing of where one is set.
export const NO_DIRECTORY = "未配置经过确认的模型目录地址";

export function refresh_error_text(text: string, p: Texts): string {
  if (!text.includes(NO_DIRECTORY)) return text;
  return p(
    `${text}：请在此连接的“连接设置 → 端点与认证设置”中填写“模型发现地址（可选）”，或手动添加模型。`,
    "No confirmed model catalog address is set. Fill in “Model discovery URL (optional)” under this connection’s Settings → Endpoint and authentication, or add models by hand.",
  );
}
