import type { ProviderConnection, ProviderModelView, ProviderTemplate } from "../../../api/ai";
import { Checkbox } from "../../../components/Checkbox";
import { Field } from "../../../components/Field";
import { Select } from "../../../components/Select";
import { TextInput } from "../../../components/TextInput";
import { Button } from "../../../components/Button";
import { Dialog } from "../../../components/Dialog";
import { type I18n, useI18n } from "../../../services/i18n";
import {
  DEFAULT_CUSTOM_PROTOCOL, PROTOCOLS, auth_label, discovery_after, protocol_label, request_url, template_of, template_vendors,
} from "./provider_rules";

export interface ConnectionForm {
  editing: ProviderConnection | null;
  vendor: string;
  template_kind: string;
  nickname: string;
  api_key: string;
  base_url: string;
  models_endpoint: string;
  auth_mode: string;
  /** Custom connections only: the protocol of models the catalog lists without one; "" for none chosen. */
  protocol: string;
  enabled: boolean;
  error: string | null;
}

export interface ModelForm {
  connection: ProviderConnection;
  model: ProviderModelView | null;
  model_id: string;
  display_name: string;
  protocol: string;
  endpoint_path: string;
  enabled: boolean;
  error: string | null;
}

function with_template(form: ConnectionForm, tpl: ProviderTemplate | undefined): ConnectionForm {
  return {
    ...form, template_kind: tpl?.kind ?? "custom", nickname: tpl?.display_name ?? "", base_url: tpl?.base_url ?? "",
    models_endpoint: tpl?.models_endpoint ?? "", auth_mode: tpl?.auth_mode ?? "bearer", protocol: tpl ? "" : DEFAULT_CUSTOM_PROTOCOL,
  };
}

// The protocols to choose from, after a first entry that cannot be chosen.
function protocol_options(t: I18n["t"]) {
  return [{ value: "", label: t("providers.chooseProtocol"), disabled: true }, ...PROTOCOLS.map((x) => ({ value: String(x.protocol), label: x.label }))];
}

export function ConnectionDialog({ form, templates, saving, onChange, onSave }: {
  form: ConnectionForm | null; templates: ProviderTemplate[]; saving: boolean;
  onChange: (f: ConnectionForm | null) => void; onSave: (f: ConnectionForm) => void;
}) {
  const { t } = useI18n();
  if (!form) return null;
  const adding = !form.editing;
  const custom = form.template_kind === "custom";
  const tpl = template_of(templates, form.template_kind);
  const blocked = adding && tpl !== undefined && !tpl.configurable;
  const set = (patch: Partial<ConnectionForm>) => onChange({ ...form, ...patch });
  return (
    <Dialog
      open
      title={adding ? t("providers.addConnection") : t("providers.connectionSettings")}
      dismissible={!saving}
      onClose={() => onChange(null)}
      footer={
        <>
          <Button kind="secondary" onClick={() => onChange(null)}>{t("common.cancel")}</Button>
          <Button onClick={() => onSave(form)} loading={saving} disabled={blocked} testId="connection-save">{t("providers.saveConnection")}</Button>
        </>
      }
    >
      <div className="form-grid">
        {adding && (
          <>
            <Field label={t("providers.provider")}>
              <Select
                value={form.vendor}
                testId="connection-vendor"
                onChange={(vendor) => onChange(with_template({ ...form, vendor }, templates.find((x) => x.vendor === vendor)))}
                options={[...template_vendors(templates).map((v) => ({ value: v, label: v })), { value: "custom", label: t("providers.custom") }]}
              />
            </Field>
            <Field label={t("providers.accessMode")}>
              <Select
                value={form.template_kind}
                disabled={form.vendor === "custom"}
                testId="connection-template"
                onChange={(kind) => onChange(with_template(form, template_of(templates, kind)))}
                options={form.vendor === "custom"
                  ? [{ value: "custom", label: t("providers.customApi") }]
                  : templates.filter((x) => x.vendor === form.vendor).map((x) => ({
                    value: x.kind, label: `${x.service_tier === "plan" ? t("providers.plan") : "API"} · ${x.display_name}`,
                  }))}
              />
            </Field>
          </>
        )}
        {tpl?.note && (
          <p className={tpl.service_tier === "plan" ? "hint provider-note--restricted" : "hint"}>
            {tpl.note}{" "}
            {tpl.docs_url && <a href={tpl.docs_url} target="_blank" rel="noreferrer noopener">{t("providers.readProviderRequirements")} ↗</a>}
            {blocked && <strong> {t("providers.planDoesNotAllow")}</strong>}
          </p>
        )}
        <Field label={t("providers.connectionNickname")} required>
          <TextInput required value={form.nickname} placeholder={t("providers.eGResearch")} testId="connection-nickname"
            onChange={(nickname) => set({ nickname })} />
        </Field>
        <Field label={adding ? "API Key" : t("providers.newApiKey")}>
          <TextInput type="password" value={form.api_key} testId="connection-key" onChange={(api_key) => set({ api_key })} />
        </Field>
        <details className="fold" open={form.template_kind === "custom" || !adding}>
          <summary>{t("providers.endpointAuthentication")}</summary>
          <div className="form-grid">
            <Field label={t("providers.baseUrl")} required>
              <TextInput type="url" required value={form.base_url} placeholder="https://api.example.com/v1" testId="connection-base-url"
                onChange={(base_url) => set(custom ? { base_url, models_endpoint: discovery_after(form.base_url, form.models_endpoint, base_url) } : { base_url })} />
            </Field>
            <Field label={t("providers.modelDiscoveryUrl")} hint={custom ? t("settings.discoveryFromBase") : undefined}>
              <TextInput value={form.models_endpoint} placeholder="https://api.example.com/v1/models" testId="connection-models-endpoint"
                onChange={(models_endpoint) => set({ models_endpoint })} />
            </Field>
            <Field label={t("settings.authMode")}>
              <Select
                value={form.auth_mode}
                onChange={(auth_mode) => set({ auth_mode })}
                options={[{ value: "bearer", label: "Bearer" }, { value: "api_key", label: "API Key" }, { value: "none", label: t("providers.authNone") }]}
              />
            </Field>
            {custom && (
              <Field label={t("settings.connectionProtocol")} hint={t("settings.connectionProtocolHint")}>
                <Select value={form.protocol} testId="connection-protocol" onChange={(protocol) => set({ protocol })} options={protocol_options(t)} />
              </Field>
            )}
          </div>
          <p className="hint">{t("providers.modelProtocolRequest")}</p>
          {tpl?.protocol && <p className="hint">{t("providers.presetProtocol")}{protocol_label(tpl.protocol)} · {tpl.endpoint_path}</p>}
        </details>
        {!adding && (
          <Checkbox checked={form.enabled} onChange={(enabled) => set({ enabled })} label={t("providers.enableConnection")} />
        )}
        {form.error && <p className="form-error" role="alert">{form.error}</p>}
      </div>
    </Dialog>
  );
}

export function ModelDialog({ form, saving, onChange, onSave }: {
  form: ModelForm | null; saving: boolean; onChange: (f: ModelForm | null) => void; onSave: (f: ModelForm) => void;
}) {
  const { t, lang } = useI18n();
  if (!form) return null;
  const set = (patch: Partial<ModelForm>) => onChange({ ...form, ...patch });
  const routing = form.model?.routing;
  const url = request_url(form.connection.base_url, form.protocol, form.endpoint_path.trim());
  return (
    <Dialog
      open
      title={form.model ? t("providers.editModel") : t("providers.addModel")}
      dismissible={!saving}
      onClose={() => onChange(null)}
      footer={
        <>
          <Button kind="secondary" onClick={() => onChange(null)}>{t("common.cancel")}</Button>
          <Button onClick={() => onSave(form)} loading={saving} testId="model-save">{t("providers.saveModel")}</Button>
        </>
      }
    >
      <div className="form-grid">
        <p className="hint">{form.connection.display_name} · {t("providers.confirmProtocolEndpoint")}</p>
        {form.model && !form.model.available && (
          <p className="hint">{t("providers.savingRestoresManually")}</p>
        )}
        <Field label={t("providers.modelId")} required>
          <TextInput required readOnly={form.model !== null} value={form.model_id} onChange={(model_id) => set({ model_id })} />
        </Field>
        <Field label={t("settings.displayName")} required>
          <TextInput required value={form.display_name} onChange={(display_name) => set({ display_name })} />
        </Field>
        {routing && (
          <section aria-label={t("providers.opencodeProtocolRouting")} className="route-guide">
            <h4>{t("providers.chooseRequestRoute")}</h4>
            <p className="hint">{t("providers.theseRoutesShare")}</p>
            {routing.options.map((o) => (
              <Button key={`${o.protocol}${o.endpoint_path}`} variant="secondary"
                aria-pressed={form.protocol === o.protocol && form.endpoint_path === o.endpoint_path}
                onClick={() => set({ protocol: o.protocol, endpoint_path: o.endpoint_path })}>
                {protocol_label(o.protocol)} · {o.recommended ? t("providers.recommended") : t("providers.compatibilityRoute")}
              </Button>
            ))}
            <p className="hint">{routing.note}</p>
            <p className="hint">{t("providers.requestUrl")}: {url}</p>
            <p className="hint">{t("settings.authMode")}: {auth_label(form.connection.auth_mode, form.protocol, url, lang)}</p>
            <p className="hint">{t("providers.manualChoicesRetained")}</p>
          </section>
        )}
        <Field label={t("providers.protocol")}>
          <Select
            value={form.protocol}
            onChange={(protocol) => {
              const chosen = PROTOCOLS.find((x) => x.protocol === protocol);
              set({ protocol, endpoint_path: chosen?.endpoint ?? form.endpoint_path });
            }}
            options={protocol_options(t)}
          />
        </Field>
        <Field label={t("providers.endpointPath")} required>
          <TextInput required value={form.endpoint_path} placeholder="/responses" onChange={(endpoint_path) => set({ endpoint_path })} />
        </Field>
        <Checkbox checked={form.enabled} onChange={(enabled) => set({ enabled })} label={t("providers.enableModel")} />
        {form.error && <p className="form-error" role="alert">{form.error}</p>}
      </div>
    </Dialog>
  );
}

export function DeleteDialog({ connection, busy, onClose, onConfirm }: {
  connection: ProviderConnection | null; busy: boolean; onClose: () => void; onConfirm: (c: ProviderConnection) => void;
}) {
  const { t } = useI18n();
  if (!connection) return null;
  const name = connection.display_name;
  return (
    <Dialog
      open
      title={t("providers.deleteConnection")}
      dismissible={!busy}
      onClose={onClose}
      footer={
        <>
          <Button variant="danger" loading={busy} onClick={() => onConfirm(connection)}>{t("providers.deleteConnection")}</Button>
          <Button variant="secondary" onClick={onClose}>{t("common.cancel")}</Button>
        </>
      }
    >
      <p>{t("providers.deleteModelsRoutes", { name })}</p>
    </Dialog>
  );
}
