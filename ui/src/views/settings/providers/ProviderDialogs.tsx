import type { ProviderConnection, ProviderModelView, ProviderTemplate } from "../../../api/ai";
import { Checkbox } from "../../../components/Checkbox";
import { Field } from "../../../components/Field";
import { Select } from "../../../components/Select";
import { TextInput } from "../../../components/TextInput";
import { Button } from "../../../components/Button";
import { Dialog } from "../../../components/Dialog";
import { useI18n } from "../../../services/i18n";
import { PROTOCOLS, auth_label, protocol_label, request_url, template_of, template_vendors } from "./provider_rules";

export interface ConnectionForm {
  editing: ProviderConnection | null;
  vendor: string;
  template_kind: string;
  nickname: string;
  api_key: string;
  base_url: string;
  models_endpoint: string;
  auth_mode: string;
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
    models_endpoint: tpl?.models_endpoint ?? "", auth_mode: tpl?.auth_mode ?? "bearer",
  };
}

export function ConnectionDialog({ form, templates, saving, onChange, onSave }: {
  form: ConnectionForm | null; templates: ProviderTemplate[]; saving: boolean;
  onChange: (f: ConnectionForm | null) => void; onSave: (f: ConnectionForm) => void;
}) {
  const { p } = useI18n();
  if (!form) return null;
  const adding = !form.editing;
  const tpl = template_of(templates, form.template_kind);
  const blocked = adding && tpl !== undefined && !tpl.configurable;
  const set = (patch: Partial<ConnectionForm>) => onChange({ ...form, ...patch });
  return (
    <Dialog
      open
      title={adding ? p("添加连接", "Add connection") : p("连接设置", "Connection settings")}
      dismissible={!saving}
      onClose={() => onChange(null)}
      footer={
        <>
          <Button kind="secondary" onClick={() => onChange(null)}>{p("取消", "Cancel")}</Button>
          <Button onClick={() => onSave(form)} loading={saving} disabled={blocked} testId="connection-save">{p("保存连接", "Save connection")}</Button>
        </>
      }
    >
      <div className="form-grid">
        {adding && (
          <>
            <Field label={p("厂商", "Provider")}>
              <Select
                value={form.vendor}
                testId="connection-vendor"
                onChange={(vendor) => onChange(with_template({ ...form, vendor }, templates.find((x) => x.vendor === vendor)))}
                options={[...template_vendors(templates).map((v) => ({ value: v, label: v })), { value: "custom", label: p("自定义", "Custom") }]}
              />
            </Field>
            <Field label={p("接入方式", "Access mode")}>
              <Select
                value={form.template_kind}
                disabled={form.vendor === "custom"}
                testId="connection-template"
                onChange={(kind) => onChange(with_template(form, template_of(templates, kind)))}
                options={form.vendor === "custom"
                  ? [{ value: "custom", label: p("自定义 API", "Custom API") }]
                  : templates.filter((x) => x.vendor === form.vendor).map((x) => ({
                    value: x.kind, label: `${x.service_tier === "plan" ? p("套餐", "Plan") : "API"} · ${x.display_name}`,
                  }))}
              />
            </Field>
          </>
        )}
        {tpl?.note && (
          <p className={tpl.service_tier === "plan" ? "hint provider-note--restricted" : "hint"}>
            {tpl.note}{" "}
            {tpl.docs_url && <a href={tpl.docs_url} target="_blank" rel="noreferrer noopener">{p("查看官方使用要求", "Read provider requirements")} ↗</a>}
            {blocked && <strong> {p("此套餐不允许当前应用接入。", "This plan does not allow this application.")}</strong>}
          </p>
        )}
        <Field label={p("连接昵称", "Connection nickname")} required>
          <TextInput required value={form.nickname} placeholder={p("例如：研究专用账户", "e.g. Research account")} testId="connection-nickname"
            onChange={(nickname) => set({ nickname })} />
        </Field>
        <Field label={adding ? "API Key" : p("新 API Key（留空保留现有 Key）", "New API key (leave blank to keep current)")}>
          <TextInput type="password" value={form.api_key} testId="connection-key" onChange={(api_key) => set({ api_key })} />
        </Field>
        <details className="fold" open={form.template_kind === "custom" || !adding}>
          <summary>{p("端点与认证设置", "Endpoint and authentication")}</summary>
          <div className="form-grid">
            <Field label={p("基础地址", "Base URL")} required>
              <TextInput type="url" required value={form.base_url} placeholder="https://api.example.com/v1" testId="connection-base-url"
                onChange={(base_url) => set({ base_url })} />
            </Field>
            <Field label={p("模型发现地址（可选）", "Model discovery URL (optional)")}>
              <TextInput value={form.models_endpoint} placeholder="https://api.example.com/v1/models" testId="connection-models-endpoint"
                onChange={(models_endpoint) => set({ models_endpoint })} />
            </Field>
            <Field label={p("认证方式", "Authentication")}>
              <Select
                value={form.auth_mode}
                onChange={(auth_mode) => set({ auth_mode })}
                options={[{ value: "bearer", label: "Bearer" }, { value: "api_key", label: "API Key" }, { value: "none", label: p("无需认证", "None") }]}
              />
            </Field>
          </div>
          <p className="hint">{p("在连接内展开模型，可编辑各模型的协议和请求端点。", "Model protocol and request endpoint can be edited inside each connection’s model list.")}</p>
          {tpl?.protocol && <p className="hint">{p("预设协议：", "Preset protocol: ")}{protocol_label(tpl.protocol)} · {tpl.endpoint_path}</p>}
        </details>
        {!adding && (
          <Checkbox checked={form.enabled} onChange={(enabled) => set({ enabled })} label={p("启用连接", "Enable connection")} />
        )}
        {form.error && <p className="form-error" role="alert">{form.error}</p>}
      </div>
    </Dialog>
  );
}

export function ModelDialog({ form, saving, onChange, onSave }: {
  form: ModelForm | null; saving: boolean; onChange: (f: ModelForm | null) => void; onSave: (f: ModelForm) => void;
}) {
  const { p } = useI18n();
  if (!form) return null;
  const set = (patch: Partial<ModelForm>) => onChange({ ...form, ...patch });
  const routing = form.model?.routing;
  const url = request_url(form.connection.base_url, form.protocol, form.endpoint_path.trim());
  return (
    <Dialog
      open
      title={form.model ? p("编辑模型", "Edit model") : p("手动添加模型", "Add model")}
      dismissible={!saving}
      onClose={() => onChange(null)}
      footer={
        <>
          <Button kind="secondary" onClick={() => onChange(null)}>{p("取消", "Cancel")}</Button>
          <Button onClick={() => onSave(form)} loading={saving} testId="model-save">{p("保存模型", "Save model")}</Button>
        </>
      }
    >
      <div className="form-grid">
        <p className="hint">{form.connection.display_name} · {p("请根据厂商文档确认协议与端点。", "Confirm the protocol and endpoint in the provider documentation.")}</p>
        {form.model && !form.model.available && (
          <p className="hint">{p("保存后将恢复为手动配置，实际调用权限可通过测试确认。", "Saving restores this as a manually configured model. Test the connection to confirm actual access.")}</p>
        )}
        <Field label={p("模型 ID", "Model ID")} required>
          <TextInput required readOnly={form.model !== null} value={form.model_id} onChange={(model_id) => set({ model_id })} />
        </Field>
        <Field label={p("显示名称", "Display name")} required>
          <TextInput required value={form.display_name} onChange={(display_name) => set({ display_name })} />
        </Field>
        {routing && (
          <section aria-label={p("OpenCode 协议分流", "OpenCode protocol routing")} className="route-guide">
            <h4>{p("选择接入入口", "Choose a request route")}</h4>
            <p className="hint">{p("各入口共用当前连接的 Key，只使用选定入口，不会向多个入口重复请求。", "These routes share the current connection’s key. Only the selected route is used; requests are not sent to all routes.")}</p>
            {routing.options.map((o) => (
              <Button key={`${o.protocol}${o.endpoint_path}`} variant="secondary"
                aria-pressed={form.protocol === o.protocol && form.endpoint_path === o.endpoint_path}
                onClick={() => set({ protocol: o.protocol, endpoint_path: o.endpoint_path })}>
                {protocol_label(o.protocol)} · {o.recommended ? p("推荐入口", "Recommended") : p("兼容入口", "Compatibility route")}
              </Button>
            ))}
            <p className="hint">{routing.note}</p>
            <p className="hint">{p("请求地址", "Request URL")}: {url}</p>
            <p className="hint">{p("认证方式", "Authentication")}: {auth_label(form.connection.auth_mode, form.protocol, url, p)}</p>
            <p className="hint">{p("手动选择会在刷新后保留。兼容入口的可用情况取决于上游服务。", "Manual choices are retained after refresh. Optional routes may vary with upstream service support.")}</p>
          </section>
        )}
        <Field label={p("协议", "Protocol")}>
          <Select
            value={form.protocol}
            onChange={(protocol) => {
              const chosen = PROTOCOLS.find((x) => x.protocol === protocol);
              set({ protocol, endpoint_path: chosen?.endpoint ?? form.endpoint_path });
            }}
            options={[{ value: "", label: p("请选择协议", "Choose protocol"), disabled: true }, ...PROTOCOLS.map((x) => ({ value: String(x.protocol), label: x.label }))]}
          />
        </Field>
        <Field label={p("请求端点", "Endpoint path")} required>
          <TextInput required value={form.endpoint_path} placeholder="/responses" onChange={(endpoint_path) => set({ endpoint_path })} />
        </Field>
        <Checkbox checked={form.enabled} onChange={(enabled) => set({ enabled })} label={p("启用此模型", "Enable this model")} />
        {form.error && <p className="form-error" role="alert">{form.error}</p>}
      </div>
    </Dialog>
  );
}

export function DeleteDialog({ connection, busy, onClose, onConfirm }: {
  connection: ProviderConnection | null; busy: boolean; onClose: () => void; onConfirm: (c: ProviderConnection) => void;
}) {
  const { p } = useI18n();
  if (!connection) return null;
  const name = connection.display_name;
  return (
    <Dialog
      open
      title={p("删除连接", "Delete connection")}
      dismissible={!busy}
      onClose={onClose}
      footer={
        <>
          <Button variant="danger" loading={busy} onClick={() => onConfirm(connection)}>{p("删除连接", "Delete connection")}</Button>
          <Button variant="secondary" onClick={onClose}>{p("取消", "Cancel")}</Button>
        </>
      }
    >
      <p>{p(`确定删除“${name}”及其模型？使用此连接的任务路由需要重新选择模型。`, `Delete “${name}” and its models? Routes using this connection will need another model.`)}</p>
    </Dialog>
  );
}
