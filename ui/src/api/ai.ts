import { run_command } from "../services/commands";

// Records as the back end writes them, and one call per provider command.

export type Protocol = "responses" | "chat_completions" | "anthropic_messages";
export type AuthMode = "none" | "api_key" | "bearer";

export interface ProviderConnection {
  id: number;
  display_name: string;
  provider_type: string;
  base_url: string;
  legacy_model: string;
  enabled: boolean;
  credential_ref: string;
  template_kind: string;
  auth_mode: string;
  models_endpoint: string | null;
  last_models_refresh_at: number | null;
  created_at: number;
  updated_at: number;
}

export interface ProtocolOption {
  protocol: string;
  endpoint_path: string;
  recommended: boolean;
}

export interface ProtocolRecommendation {
  recommended_protocol: string;
  options: ProtocolOption[];
  note: string;
  source_url: string;
}

export interface ProviderModelView {
  id: number;
  provider_id: number;
  model_id: string;
  display_name: string;
  protocol: string;
  endpoint_path: string;
  capabilities_json: string;
  source: string;
  enabled: boolean;
  available: boolean;
  created_at: number;
  updated_at: number;
  routing?: ProtocolRecommendation;
}

export interface TemplateModel {
  model_id: string;
  protocol: string;
  endpoint_path: string;
}

export interface ProviderTemplate {
  kind: string;
  vendor: string;
  display_name: string;
  service_tier: string;
  base_url: string;
  models_endpoint: string | null;
  auth_mode: string;
  protocol: string | null;
  endpoint_path: string | null;
  discovery: string;
  docs_url: string;
  note: string;
  configurable: boolean;
  models: TemplateModel[];
}

export interface ModelRefreshResult {
  available: number;
  docs_url?: string;
  message: string | null;
  received: number;
  source: "remote" | "curated";
  unknown: number;
}

export interface AiTaskRoute {
  task_kind: string;
  provider_model_id: number | null;
  updated_at: number;
}

export interface ConnectionArgs {
  id: number | null;
  displayName: string;
  providerType: string;
  baseUrl: string;
  legacyModel: string;
  templateKind: string;
  authMode: string;
  modelsEndpoint: string | null;
  enabled: boolean;
  apiKey: string;
}

export interface ModelArgs {
  providerId: number;
  modelId: string;
  displayName: string;
  protocol: string;
  endpointPath: string;
  capabilitiesJson: string;
  source: string;
  enabled: boolean;
  available: boolean;
  confirmAvailable: boolean;
}

export const list_provider_connections = () => run_command("list_provider_connections") as Promise<ProviderConnection[]>;
export const list_provider_templates = () => run_command("list_provider_templates") as Promise<ProviderTemplate[]>;
export const list_provider_models = (providerId?: number) =>
  run_command("list_provider_models", providerId === undefined ? {} : { providerId }) as Promise<ProviderModelView[]>;
export const provider_has_key = (id: number) => run_command("provider_has_key", { id }) as Promise<boolean>;
export const create_provider_template = (args: { templateKind: string; displayName: string; apiKey: string; enabled: boolean }) =>
  run_command("create_provider_template", { ...args }) as Promise<ProviderConnection>;
export const save_provider_connection = (args: ConnectionArgs) =>
  run_command("save_provider_connection", { ...args }) as Promise<ProviderConnection>;
export const refresh_provider_models = (providerId: number) =>
  run_command("refresh_provider_models", { providerId }) as Promise<ModelRefreshResult>;
export const set_provider_model_enabled = (id: number, enabled: boolean) =>
  run_command("set_provider_model_enabled", { id, enabled }) as Promise<null>;
export const test_provider_model = (providerModelId: number) =>
  run_command("test_provider_model", { providerModelId }) as Promise<string>;
export const save_provider_model = (args: ModelArgs) =>
  run_command("save_provider_model", { ...args }) as Promise<ProviderModelView>;
export const delete_provider = (id: number) => run_command("delete_provider", { id }) as Promise<null>;
export const list_ai_task_routes = () => run_command("list_ai_task_routes") as Promise<AiTaskRoute[]>;
export const save_ai_task_route = (taskKind: string, providerModelId: number | null) =>
  run_command("save_ai_task_route", { taskKind, providerModelId }) as Promise<null>;

// The arguments of a save that keeps the record as it is, with an optional new key.
export function connection_args(c: ProviderConnection, apiKey = ""): ConnectionArgs {
  return {
    id: c.id,
    displayName: c.display_name,
    providerType: c.provider_type,
    baseUrl: c.base_url,
    legacyModel: c.legacy_model,
    templateKind: c.template_kind,
    authMode: c.auth_mode,
    modelsEndpoint: c.models_endpoint,
    enabled: c.enabled,
    apiKey,
  };
}
