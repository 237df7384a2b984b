import type { ProviderConnection, ProviderModelView, ProviderTemplate } from "../../../api/ai";
import { backend_text } from "../../../i18n/backend";
import { translate } from "../../../services/i18n";

export const PROTOCOLS = [
  { protocol: "responses", label: "Responses", endpoint: "/responses" },
  { protocol: "chat_completions", label: "Chat Completions", endpoint: "/chat/completions" },
  { protocol: "anthropic_messages", label: "Anthropic Messages", endpoint: "/messages" },
] as const;

// What an OpenAI-compatible endpoint speaks unless the user picks otherwise.
export const DEFAULT_CUSTOM_PROTOCOL = "chat_completions";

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

// The group a model is listed under: its protocol when usable, else "unknown".
export function group_of(model: ProviderModelView): string {
  return is_usable(model) ? model.protocol : "unknown";
}

// The fold keys that show these models of a connection: its vendor group, its model panel and their groups.
export function reveal_keys(vendor: string, connection_id: number, models: ProviderModelView[]): string[] {
  const groups = new Set(models.map(group_of));
  return [`vendor:${vendor}`, ...(models.length > 0 ? [`models:${connection_id}`] : []), ...[...groups].map((g) => `protocol:${connection_id}:${g}`)];
}

// A custom connection names the protocol its models speak in its provider type; "" when it names none.
export function connection_protocol(connection: ProviderConnection): string {
  return is_protocol(connection.provider_type) ? connection.provider_type : "";
}

// Where an OpenAI-compatible endpoint lists its models: beside its base address.
export function discovery_of(base_url: string): string {
  const base = base_url.trim().replace(/\/+$/, "");
  return base ? `${base}/models` : "";
}

// The discovery field after the base address changes: it follows the base until the user writes one of their own.
export function discovery_after(base_before: string, discovery: string, base_after: string): string {
  const own = discovery.trim() !== "" && discovery.trim() !== discovery_of(base_before);
  return own ? discovery : discovery_of(base_after);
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
export function access_label(model: ProviderModelView, lang: string, tested = false): string {
  const caps = capabilities(model);
  if (true_like(caps.unsupported) || true_like(caps.unsupported_protocol)) return translate("providers.unsupportedProtocol", {}, lang);
  if (!is_usable(model)) return translate("providers.protocolRequired", {}, lang);
  if (tested) return translate("providers.connectionTestPassed", {}, lang);
  if (!model.available) return translate("providers.notCurrentCatalog", {}, lang);
  if (model.source === "template") return translate("providers.catalogOnlyAccess", {}, lang);
  if (model.source === "manual" || model.source === "legacy") return translate("providers.manualAccessUnverified", {}, lang);
  return translate("providers.listedRemoteCatalog", {}, lang);
}

export function request_url(base_url: string, protocol: string, endpoint_path: string): string {
  let base = base_url.replace(/\/+$/, "");
  const canonical = PROTOCOLS.some((p) => p.protocol === protocol && p.endpoint === endpoint_path);
  if ((base.endsWith("/zen") || base.endsWith("/zen/go")) && canonical) base += "/v1";
  return base + endpoint_path;
}

export function auth_label(auth_mode: string, protocol: string, url: string, lang: string): string {
  if (auth_mode === "none") return translate("providers.noAuthentication", {}, lang);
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
// The text as the page received it, in either language.
const NO_DIRECTORY_SHOWN = [NO_DIRECTORY, backend_text(NO_DIRECTORY, "en-US")];

export function refresh_error_text(text: string, lang: string): string {
  if (!NO_DIRECTORY_SHOWN.some((shown) => text.includes(shown))) return text;
  // The Chinese hint follows the refresh's own text; the English one says it again in its words.
  const hint = translate("providers.noDirectoryHint", {}, lang);
  return lang === "en-US" ? hint : `${text}：${hint}`;
}
