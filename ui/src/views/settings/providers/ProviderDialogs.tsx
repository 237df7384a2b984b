import type { ProviderConnection, ProviderModelView, ProviderTemplate } from "../../../api/ai";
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
          <Button onClick={() => onSave(form)} loading={saving} disabled={blocked} testId="connection-save">{p("保存连接", "Save connection")}</Button>
          <Button variant="secondary" onClick={() => onChange(null)}>{p("取消", "Cancel")}</Button>
        </>
      }
    >
      <div className="form-grid">
        {adding && (
          <>
            <label>
              {p("厂商", "Provider")}
              <select value={form.vendor} data-testid="connection-vendor" onChange={(e) => {
                const vendor = e.target.value;
                onChange(with_template({ ...form, vendor }, templates.find((x) => x.vendor === vendor)));
              }}>
                {template_vendors(templates).map((v) => <option key={v} value={v}>{v}</option>)}
                <option value="custom">{p("自定义", "Custom")}</option>
              </select>
            </label>
            <label>
              {p("接入方式", "Access mode")}
              <select value={form.template_kind} disabled={form.vendor === "custom"} data-testid="connection-template"
                onChange={(e) => onChange(with_template(form, template_of(templates, e.target.value)))}>
                {form.vendor === "custom" ? (
                  <option value="custom">{p("自定义 API", "Custom API")}</option>
                ) : (
                  templates.filter((x) => x.vendor === form.vendor).map((x) => (
                    <option key={x.kind} value={x.kind}>{x.service_tier === "plan" ? p("套餐", "Plan") : "API"} · {x.display_name}</option>
                  ))
                )}
              </select>
            </label>
          </>
        )}
        {tpl?.note && (
          <p className={tpl.service_tier === "plan" ? "hint provider-note--restricted" : "hint"}>
            {tpl.note}{" "}
            {tpl.docs_url && <a href={tpl.docs_url} target="_blank" rel="noreferrer noopener">{p("查看官方使用要求", "Read provider requirements")} ↗</a>}
            {blocked && <strong> {p("此套餐不允许当前应用接入。", "This plan does not allow this application.")}</strong>}
          </p>
        )}
        <label>
          {p("连接昵称", "Connection nickname")}
          <input required value={form.nickname} placeholder={p("例如：研究专用账户", "e.g. Research account")} data-testid="connection-nickname"
            onChange={(e) => set({ nickname: e.target.value })} />
        </label>
        <label>
          {adding ? "API Key" : p("新 API Key（留空保留现有 Key）", "New API key (leave blank to keep current)")}
          <input type="password" value={form.api_key} data-testid="connection-key" onChange={(e) => set({ api_key: e.target.value })} />
        </label>
        <details className="fold" open={form.template_kind === "custom" || !adding}>
          <summary>{p("端点与认证设置", "Endpoint and authentication")}</summary>
          <label>
            {p("基础地址", "Base URL")}
            <input type="url" required value={form.base_url} placeholder="https://api.example.com/v1" data-testid="connection-base-url"
              onChange={(e) => set({ base_url: e.target.value })} />
          </label>
          <label>
            {p("模型发现地址（可选）", "Model discovery URL (optional)")}
            <input value={form.models_endpoint} placeholder="https://api.example.com/v1/models" data-testid="connection-models-endpoint"
              onChange={(e) => set({ models_endpoint: e.target.value })} />
          </label>
          <label>
            {p("认证方式", "Authentication")}
            <select value={form.auth_mode} onChange={(e) => set({ auth_mode: e.target.value })}>
              <option value="bearer">Bearer</option>
              <option value="api_key">API Key</option>
              <option value="none">{p("无需认证", "None")}</option>
            </select>
          </label>
          <p className="hint">{p("在连接内展开模型，可编辑各模型的协议和请求端点。", "Model protocol and request endpoint can be edited inside each connection’s model list.")}</p>
          {tpl?.protocol && <p className="hint">{p("预设协议：", "Preset protocol: ")}{protocol_label(tpl.protocol)} · {tpl.endpoint_path}</p>}
        </details>
        {!adding && (
          <label className="check">
            <input type="checkbox" checked={form.enabled} onChange={(e) => set({ enabled: e.target.checked })} />
            {p("启用连接", "Enable connection")}
          </label>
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
          <Button onClick={() => onSave(form)} loading={saving} testId="model-save">{p("保存模型", "Save model")}</Button>
          <Button variant="secondary" onClick={() => onChange(null)}>{p("取消", "Cancel")}</Button>
        </>
      }
    >
      <div className="form-grid">
        <p className="hint">{form.connection.display_name} · {p("请根据厂商文档确认协议与端点。", "Confirm the protocol and endpoint in the provider documentation.")}</p>
        {form.model && !form.model.available && (
          <p className="hint">{p("保存后将恢复为手动配置，实际调用权限可通过测试确认。", "Saving restores this as a manually configured model. Test the connection to confirm actual access.")}</p>
        )}
        <label>
          {p("模型 ID", "Model ID")}
          <input required readOnly={form.model !== null} value={form.model_id} onChange={(e) => set({ model_id: e.target.value })} />
        </label>
        <label>
          {p("显示名称", "Display name")}
          <input required value={form.display_name} onChange={(e) => set({ display_name: e.target.value })} />
        </label>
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
        <label>
          {p("协议", "Protocol")}
          <select value={form.protocol} onChange={(e) => {
            const chosen = PROTOCOLS.find((x) => x.protocol === e.target.value);
            set({ protocol: e.target.value, endpoint_path: chosen?.endpoint ?? form.endpoint_path });
          }}>
            <option value="" disabled>{p("请选择协议", "Choose protocol")}</option>
            {PROTOCOLS.map((x) => <option key={x.protocol} value={x.protocol}>{x.label}</option>)}
          </select>
        </label>
        <label>
          {p("请求端点", "Endpoint path")}
          <input required value={form.endpoint_path} placeholder="/responses" onChange={(e) => set({ endpoint_path: e.target.value })} />
        </label>
        <label className="check">
          <input type="checkbox" checked={form.enabled} onChange={(e) => set({ enabled: e.target.checked })} />
          {p("启用此模型", "Enable this model")}
        </label>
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
