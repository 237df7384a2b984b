import type { AiTaskRoute, ProviderConnection, ProviderModelView } from "../api/ai";

export { TASK_KINDS } from "../i18n/route_kinds";

export interface RouteData {
  connections: ProviderConnection[];
  models: ProviderModelView[];
  routes: AiTaskRoute[];
}

export function own_model(data: RouteData, kind: string): number | null {
  return data.routes.find((r) => r.task_kind === kind)?.provider_model_id ?? null;
}

export function effective_model(data: RouteData, kind: string): number | null {
  return own_model(data, kind) ?? own_model(data, "general");
}

export function selectable(data: RouteData, model: ProviderModelView): boolean {
  const connection = data.connections.find((c) => c.id === model.provider_id);
  return Boolean(connection?.enabled) && model.enabled && model.available;
}

export function model_label(data: RouteData, id: number | null, unconfigured: string): string {
  const model = id === null ? undefined : data.models.find((m) => m.id === id);
  if (!model) return unconfigured;
  const connection = data.connections.find((c) => c.id === model.provider_id);
  return `${connection?.display_name ?? "?"} · ${model.display_name}`;
}

export function effective_label(data: RouteData, kind: string, unconfigured: string, unavailable: string): string {
  const id = effective_model(data, kind);
  const label = model_label(data, id, unconfigured);
  const model = id === null ? undefined : data.models.find((m) => m.id === id);
  return model && !selectable(data, model) ? `${label} · ${unavailable}` : label;
}
