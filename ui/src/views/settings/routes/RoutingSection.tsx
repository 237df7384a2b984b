import { useCallback, useEffect, useRef, useState } from "react";
import { protocol_label } from "../providers/provider_rules";
import { Select } from "../../../components/Select";
import * as ai from "../../../api/ai";
import { StatusLine } from "../../../components/StatusLine";
import { error_text } from "../../../services/call";
import { translate, useI18n } from "../../../services/i18n";
import { show_toast } from "../../../services/toast";
import { TASK_KINDS, effective_label, model_label, own_model, selectable, type RouteData } from "../../../services/route_rules";

const POLL_MS = 4000;

export function RoutingSection() {
  const { t } = useI18n();
  const [data, set_data] = useState<RouteData>({ connections: [], models: [], routes: [] });
  const [error, set_error] = useState("");
  const [saving, set_saving] = useState<string | null>(null);
  const saving_ref = useRef<string | null>(null);

  const load = useCallback(async () => {
    try {
      const [connections, models, routes] = await Promise.all([
        ai.list_provider_connections(), ai.list_provider_models(), ai.list_ai_task_routes(),
      ]);
      set_data({ connections, models, routes });
    } catch (failure) {
      set_error(error_text(failure));
    }
  }, []);

  useEffect(() => {
    void load();
    const timer = setInterval(() => {
      if (saving_ref.current === null) void load();
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [load]);

  const save = async (kind: string, value: string) => {
    saving_ref.current = kind;
    set_saving(kind);
    set_error("");
    try {
      await ai.save_ai_task_route(kind, value === "" ? null : Number(value));
      await load();
      show_toast(() => translate("settings.routeSaved"), "success");
    } catch (failure) {
      const text = error_text(failure);
      set_error(text);
      show_toast(text, "error");
    } finally {
      saving_ref.current = null;
      set_saving(null);
    }
  };

  const unconfigured = t("settings.routeUnconfigured");
  const unavailable = t("settings.unavailable");
  const choices = data.models.filter((m) => selectable(data, m));

  return (
    <section id="routing" className="settings-section" data-testid="settings-routing">
      <header className="settings-section__head">
        <h3>{t("settings.aiRouting")}</h3>
        <StatusLine message={error} onDismiss={() => set_error("")} />
      </header>
      <p className="hint">{t("settings.aiRoutingHint")}</p>
      {TASK_KINDS.map(([kind, key]) => {
        const own = own_model(data, kind);
        const own_model_row = own === null ? undefined : data.models.find((m) => m.id === own);
        const stale = own !== null && !(own_model_row && selectable(data, own_model_row));
        const effective = effective_label(data, kind, unconfigured, unavailable);
        const small = kind === "general"
          ? t("settings.routeDefaultHint")
          : `${own === null ? t("settings.routeInherited") : t("settings.routeDedicated")} · ${effective}`;
        return (
          <div key={kind} className="route-row" data-testid={`route-${kind}`}>
            <div>
              <strong>{t(key)}</strong>
              <p className="hint">{small}</p>
            </div>
            <Select
              value={own === null ? "" : String(own)}
              title={effective}
              aria-label={t(key)}
              disabled={saving !== null}
              onChange={(value) => void save(kind, value)}
              options={[
                { value: "", label: kind === "general" ? unconfigured : t("settings.routeFollowDefault") },
                ...(stale ? [{ value: String(own), label: `${model_label(data, own, unconfigured)} · ${unavailable}`, disabled: true }] : []),
                ...choices.map((m) => ({ value: String(m.id), label: `${model_label(data, m.id, unconfigured)} · ${protocol_label(m.protocol)}` })),
              ]}
            />
            {saving === kind && <span className="hint">{t("common.loading")}</span>}
          </div>
        );
      })}
    </section>
  );
}
