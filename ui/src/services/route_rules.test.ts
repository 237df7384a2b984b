import { describe, expect, it } from "vitest";
import type { ProviderConnection, ProviderModelView } from "../api/ai";
import { effective_label, type RouteData } from "./route_rules";

const connection = (id: number, enabled = true) => ({ id, display_name: `C${id}`, enabled }) as ProviderConnection;
const model = (id: number, provider_id: number, enabled = true) =>
  ({ id, provider_id, display_name: `M${id}`, enabled, available: true }) as ProviderModelView;

describe("effective route labels", () => {
  const base: RouteData = { connections: [connection(1), connection(2, false)], models: [model(10, 1), model(20, 2), model(11, 1, false)], routes: [] };
  it.each([
    ["nothing routed", [], "translation", "Not configured"],
    ["follows general", [{ task_kind: "general", provider_model_id: 10 }], "translation", "C1 · M10"],
    ["own model wins", [{ task_kind: "general", provider_model_id: 10 }, { task_kind: "translation", provider_model_id: 11 }], "translation", "C1 · M11 · Unavailable"],
    ["general on a disabled connection", [{ task_kind: "general", provider_model_id: 20 }], "translation", "C2 · M20 · Unavailable"],
    ["cleared own route", [{ task_kind: "general", provider_model_id: 10 }, { task_kind: "translation", provider_model_id: null }], "translation", "C1 · M10"],
  ])("%s", (_name, routes, kind, label) => {
    const data = { ...base, routes: routes.map((r) => ({ ...r, updated_at: 0 })) };
    expect(effective_label(data, kind, "Not configured", "Unavailable")).toBe(label);
  });
});
