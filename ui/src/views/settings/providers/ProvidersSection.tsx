import { useEffect, useState } from "react";
import * as ai from "../../../api/ai";
import type { ProviderConnection, ProviderModelView, ProviderTemplate } from "../../../api/ai";
import { Field } from "../../../components/Field";
import { TextInput } from "../../../components/TextInput";
import { Button } from "../../../components/Button";
import { StatusLine } from "../../../components/StatusLine";
import { error_text } from "../../../services/call";
import { useI18n } from "../../../services/i18n";
import { show_toast } from "../../../services/toast";
import { ConnectionDialog, DeleteDialog, ModelDialog, type ConnectionForm, type ModelForm } from "./ProviderDialogs";
import {
  access_label, is_usable, protocol_groups, protocol_label, read_folds, refresh_error_text, saved_capabilities, template_of,
  vendor_groups, vendor_of, write_folds, model_form_valid,
} from "./provider_rules";

const storage = typeof localStorage === "undefined" ? undefined : localStorage;

export function ProvidersSection() {
  const { p } = useI18n();
  const [connections, set_connections] = useState<ProviderConnection[]>([]);
  const [templates, set_templates] = useState<ProviderTemplate[]>([]);
  const [models, set_models] = useState<Record<number, ProviderModelView[]>>({});
  const [keys, set_keys] = useState<Record<number, boolean>>({});
  const [key_fields, set_key_fields] = useState<Record<number, string>>({});
  const [loading, set_loading] = useState(true);
  const [busy, set_busy] = useState<string | null>(null);
  const [error, set_error] = useState("");
  const [folds, set_folds] = useState<Record<string, boolean>>({});
  const [conn_form, set_conn_form] = useState<ConnectionForm | null>(null);
  const [model_form, set_model_form] = useState<ModelForm | null>(null);
  const [deleting, set_deleting] = useState<ProviderConnection | null>(null);
  // Models that passed a connection test while the section is open.
  const [tested, set_tested] = useState<ReadonlySet<number>>(new Set());

  const load_one = async (id: number) => {
    const [list, has] = await Promise.all([ai.list_provider_models(id), ai.provider_has_key(id)]);
    set_models((m) => ({ ...m, [id]: list }));
    set_keys((k) => ({ ...k, [id]: has }));
  };

  useEffect(() => {
    set_folds(read_folds(storage));
    (async () => {
      try {
        const [list, tpl] = await Promise.all([ai.list_provider_connections(), ai.list_provider_templates()]);
        set_connections(list);
        set_templates(tpl);
        await Promise.all(list.map((c) => load_one(c.id)));
      } catch (failure) {
        set_error(error_text(failure));
      } finally {
        set_loading(false);
      }
    })();
  }, []);

  const toggle_fold = (key: string, open: boolean) => {
    const next = { ...folds, [key]: open };
    set_folds(next);
    write_folds(storage, next);
  };

  // One action at a time; its text lands in the status line and a toast on failure.
  // Resolves with null on success, else with the failure's text.
  const run = async (key: string, steps: () => Promise<string | null>, explain: (text: string) => string = (text) => text): Promise<string | null> => {
    set_busy(key);
    set_error("");
    const x = window.scrollX;
    const y = window.scrollY;
    try {
      const message = await steps();
      if (message) show_toast(message, "success");
      return null;
    } catch (failure) {
      const text = explain(error_text(failure));
      set_error(text);
      show_toast(text, "error");
      return text;
    } finally {
      set_busy(null);
      requestAnimationFrame(() => window.scrollTo({ left: x, top: y, behavior: "instant" as ScrollBehavior }));
    }
  };

  const put_connection = (c: ProviderConnection) =>
    set_connections((list) => (list.some((x) => x.id === c.id) ? list.map((x) => (x.id === c.id ? c : x)) : [...list, c]));

  const save_connection = async (form: ConnectionForm) => {
    const tpl = form.editing ? undefined : template_of(templates, form.template_kind);
    if (!form.nickname.trim() || !form.base_url.trim()) return set_conn_form({ ...form, error: p("请填写连接昵称和基础地址。", "Nickname and base URL are required.") });
    if (tpl && !tpl.configurable) return set_conn_form({ ...form, error: p("此套餐限制当前应用接入，请查看官方说明。", "This plan does not permit this application. See the provider documentation.") });
    if (!form.editing && form.auth_mode !== "none" && !form.api_key.trim()) return set_conn_form({ ...form, error: p("请填写 API Key。", "Enter an API key.") });
    let current = form.editing;
    const endpoint = form.models_endpoint.trim() || null;
    const failed = await run("connection-save", async () => {
      let saved: ProviderConnection;
      if (!current && tpl) {
        const differs = form.base_url.trim() !== tpl.base_url || form.auth_mode !== tpl.auth_mode || endpoint !== tpl.models_endpoint;
        // A key typed for another address is stored with that address, not the template's.
        saved = await ai.create_provider_template({
          templateKind: tpl.kind, displayName: form.nickname.trim() || tpl.display_name,
          apiKey: differs ? "" : form.api_key, enabled: true,
        });
        put_connection(saved);
        current = saved;
        set_conn_form((f) => (f ? { ...f, editing: saved } : f));
        if (differs) {
          saved = await ai.save_provider_connection({
            ...ai.connection_args(saved, form.api_key), baseUrl: form.base_url.trim(), authMode: form.auth_mode, modelsEndpoint: endpoint,
          });
        }
      } else {
        const base = current
          ? ai.connection_args(current, form.api_key)
          : { id: null, providerType: "custom", legacyModel: "", templateKind: "custom", apiKey: form.api_key } as ai.ConnectionArgs;
        saved = await ai.save_provider_connection({
          ...base, displayName: form.nickname.trim(), baseUrl: form.base_url.trim(), authMode: form.auth_mode,
          modelsEndpoint: endpoint, enabled: current ? form.enabled : true,
        });
      }
      put_connection(saved);
      await load_one(saved.id);
      return p("连接已保存", "Connection saved");
    });
    if (failed === null) set_conn_form(null);
    else set_conn_form((f) => (f ? { ...f, editing: current, error: failed } : f));
  };

  const save_key = (c: ProviderConnection) => {
    const key = key_fields[c.id] ?? "";
    if (!key.trim()) return;
    void run(`key-${c.id}`, async () => {
      put_connection(await ai.save_provider_connection(ai.connection_args(c, key)));
      set_keys((k) => ({ ...k, [c.id]: true }));
      set_key_fields((f) => ({ ...f, [c.id]: "" }));
      return p("API Key 已保存", "API key saved");
    });
  };

  const refresh = (c: ProviderConnection) =>
    void run(`refresh-${c.id}`, async () => {
      const r = await ai.refresh_provider_models(c.id);
      const list = await ai.list_provider_models(c.id);
      set_models((m) => ({ ...m, [c.id]: list }));
      const head = r.source === "curated"
        ? p(`已更新内置目录 · ${r.received} 个模型；账户权限未验证`, `Catalog updated · ${r.received} entries; account access unverified`)
        : p(`远程目录：${r.received} 个模型 · ${r.unknown} 个待配置协议`, `Remote catalog: ${r.received} entries · ${r.unknown} need protocol configuration`);
      return r.message ? `${head} · ${r.message}` : head;
    }, (text) => refresh_error_text(text, p));

  const toggle = (m: ProviderModelView) => {
    if (!m.enabled && !is_usable(m)) return;
    void run(`toggle-${m.id}`, async () => {
      await ai.set_provider_model_enabled(m.id, !m.enabled);
      set_models((all) => ({ ...all, [m.provider_id]: (all[m.provider_id] ?? []).map((x) => (x.id === m.id ? { ...x, enabled: !m.enabled } : x)) }));
      return m.enabled ? p("模型已停用", "Model disabled") : p("模型已启用", "Model enabled");
    });
  };

  const test = (m: ProviderModelView) =>
    void run(`test-${m.id}`, async () => {
      await ai.test_provider_model(m.id);
      set_tested((now) => new Set(now).add(m.id));
      set_models((all) => ({ ...all, [m.provider_id]: (all[m.provider_id] ?? []).map((x) => (x.id === m.id ? { ...x, available: true } : x)) }));
      return p("连接测试成功", "Connection test succeeded");
    });

  const save_model = async (form: ModelForm) => {
    if (!model_form_valid(form)) {
      return set_model_form({ ...form, error: p("请填写模型 ID 和名称、选择协议；端点需以 / 开头且不能包含 ..。", "Enter a model ID and name, choose a protocol, and use an endpoint beginning with / without ..") });
    }
    const id = form.connection.id;
    const failed = await run("model-save", async () => {
      const saved = await ai.save_provider_model({
        providerId: id, modelId: form.model ? form.model.model_id : form.model_id.trim(), displayName: form.display_name.trim(),
        protocol: form.protocol, endpointPath: form.endpoint_path.trim(), capabilitiesJson: saved_capabilities(form.model),
        source: "manual", enabled: form.enabled, available: true, confirmAvailable: true,
      });
      // A changed protocol or endpoint has not been tested yet.
      set_tested((now) => new Set([...now].filter((x) => x !== saved.id)));
      set_models((all) => {
        const list = all[id] ?? [];
        return { ...all, [id]: list.some((x) => x.id === saved.id) ? list.map((x) => (x.id === saved.id ? saved : x)) : [...list, saved] };
      });
      return p("模型已保存", "Model saved");
    });
    if (failed === null) set_model_form(null);
    else set_model_form((f) => (f ? { ...f, error: failed } : f));
  };

  const remove = async (c: ProviderConnection) => {
    const failed = await run(`delete-${c.id}`, async () => {
      await ai.delete_provider(c.id);
      set_connections((list) => list.filter((x) => x.id !== c.id));
      return p("连接已删除", "Connection deleted");
    });
    if (failed === null) set_deleting(null);
  };

  const open_add = () => {
    const vendor = templates[0]?.vendor ?? "custom";
    const tpl = templates.find((x) => x.vendor === vendor);
    set_conn_form({
      editing: null, vendor, template_kind: tpl?.kind ?? "custom", nickname: tpl?.display_name ?? "", api_key: "",
      base_url: tpl?.base_url ?? "", models_endpoint: tpl?.models_endpoint ?? "", auth_mode: tpl?.auth_mode ?? "bearer",
      enabled: true, error: null,
    });
  };
  const open_edit = (c: ProviderConnection) =>
    set_conn_form({
      editing: c, vendor: vendor_of(c, templates), template_kind: c.template_kind, nickname: c.display_name, api_key: "",
      base_url: c.base_url, models_endpoint: c.models_endpoint ?? "", auth_mode: c.auth_mode, enabled: c.enabled, error: null,
    });
  const open_model = (c: ProviderConnection, m: ProviderModelView | null) => {
    const usable = m ? is_usable(m) : false;
    set_model_form({
      connection: c, model: m, model_id: m?.model_id ?? "", display_name: m?.display_name ?? "",
      protocol: m && usable ? m.protocol : "", endpoint_path: m?.endpoint_path ?? "", enabled: m && usable ? m.enabled : false, error: null,
    });
  };

  const any_busy = busy !== null;
  const status = error || (loading ? p("正在加载连接…", "Loading connections…") : connections.length === 0 ? p("尚未添加连接。选择厂商后即可配置。", "No connections yet. Add a provider to get started.") : "");

  return (
    <section id="providers" className="settings-section" data-testid="settings-providers">
      <header className="settings-section__head">
        <div>
          <h3>{p("模型连接", "Model connections")}</h3>
          <p className="hint">{p("按厂商管理独立账户与模型。API Key 保存在系统密钥环（Secret Service）中。", "Manage separate accounts and model access by provider. Keys stay in the system keyring (Secret Service).")}</p>
        </div>
        <Button onClick={open_add} disabled={loading || any_busy} testId="provider-add">{p("添加连接", "Add connection")}</Button>
      </header>
      <StatusLine message={status} kind={error ? "error" : "info"} />
      {vendor_groups(connections, templates).map((group) => (
        <details key={group.vendor} className="fold" open={folds[`vendor:${group.vendor}`] ?? false}
          onToggle={(e) => toggle_fold(`vendor:${group.vendor}`, (e.currentTarget as HTMLDetailsElement).open)}>
          <summary>{group.vendor === "custom" ? p("自定义厂商", "Custom providers") : group.vendor} · {group.connections.length} {p("个连接", "connections")}</summary>
          {group.connections.map((c) => {
            const tpl = template_of(templates, c.template_kind);
            const list = models[c.id] ?? [];
            return (
              <article key={c.id} className="provider-card" data-testid={`provider-card-${c.id}`}>
                <header className="provider-card__head">
                  <strong>{c.display_name}</strong>
                  <span className="tag">{tpl?.display_name ?? (c.template_kind === "custom" ? p("自定义", "Custom") : c.template_kind)}</span>
                  <span className="hint">{c.base_url}</span>
                  <Button variant="secondary" disabled={any_busy} loading={busy === `refresh-${c.id}`} onClick={() => refresh(c)} testId="provider-refresh">{p("刷新模型", "Refresh models")}</Button>
                  <Button variant="secondary" disabled={any_busy} onClick={() => open_edit(c)}>{p("连接设置", "Settings")}</Button>
                  <Button variant="danger" disabled={any_busy} onClick={() => set_deleting(c)}>{p("删除", "Delete")}</Button>
                </header>
                {tpl?.note && (
                  <p className={tpl.service_tier === "plan" ? "hint provider-card__note--plan" : "hint"}>
                    {tpl.note}{" "}
                    {tpl.docs_url && <a href={tpl.docs_url} target="_blank" rel="noreferrer noopener">{p("官方说明", "Provider documentation")} ↗</a>}
                  </p>
                )}
                <div className="provider-card__key">
                  <Field label={p("更换 API Key", "Replace API key")} className="provider-card__key-field">
                    <TextInput type="password" value={key_fields[c.id] ?? ""} placeholder={p("输入新 Key", "Enter a new key")} testId="provider-key"
                      onChange={(value) => set_key_fields((f) => ({ ...f, [c.id]: value }))} />
                  </Field>
                  <Button variant="secondary" disabled={!(key_fields[c.id] ?? "").trim() || any_busy} onClick={() => save_key(c)} testId="provider-key-save">{p("保存 Key", "Save key")}</Button>
                  <span data-testid="provider-key-state">{keys[c.id] ? p("已配置 Key", "Key configured") : p("未配置 Key", "No key configured")}</span>
                </div>
                <details className="fold" open={folds[`models:${c.id}`] ?? false}
                  onToggle={(e) => toggle_fold(`models:${c.id}`, (e.currentTarget as HTMLDetailsElement).open)}>
                  <summary>{p("模型", "Models")} · {list.length} {p("启用", "Enabled")} {list.filter((m) => m.enabled).length}</summary>
                  <div className="provider-card__bar">
                    <span className="hint">{p("目录条目仅表示发现记录；实际调用权限以连接测试为准。", "A catalog entry does not confirm successful model access.")}</span>
                    <Button variant="secondary" disabled={any_busy} onClick={() => open_model(c, null)}>{p("手动添加模型", "Add model")}</Button>
                  </div>
                  {list.length === 0 && <p className="hint">{p("刷新目录，或手动填写模型 ID、协议与端点。", "Refresh the catalog or add a model with its protocol and endpoint.")}</p>}
                  {protocol_groups(list).map((g) => (
                    <details key={g.group} className="fold" open={folds[`protocol:${c.id}:${g.group}`] ?? false}
                      onToggle={(e) => toggle_fold(`protocol:${c.id}:${g.group}`, (e.currentTarget as HTMLDetailsElement).open)}>
                      <summary>{g.group === "unknown" ? p("未知 / 不支持的协议", "Unknown / unsupported") : protocol_label(g.group)} · {g.models.length}</summary>
                      <ul className="model-list">
                        {g.models.map((m) => {
                          const usable = is_usable(m);
                          return (
                            <li key={m.id} className="model-row" data-testid={`model-row-${m.model_id}`}>
                              <strong>{m.display_name}</strong>
                              <span className="hint">{m.model_id} · {m.endpoint_path || "—"}</span>
                              <span className={usable ? "tag" : "tag tag--attention"}>{access_label(m, p, tested.has(m.id))}</span>
                              {/contributor/i.test(m.model_id) && <span className="hint">{p("Contributor 模型：提示词与补全结果可能用于训练未来模型。", "Contributor model: prompts and completions may be used to train future models.")}</span>}
                              <span>{m.enabled ? p("已启用", "Enabled") : p("已停用", "Disabled")}</span>
                              <Button variant="ghost" disabled={any_busy || (!m.enabled && !usable)} onClick={() => toggle(m)} testId="model-toggle">{m.enabled ? p("停用", "Disable") : p("启用", "Enable")}</Button>
                              <Button variant="ghost" disabled={any_busy} onClick={() => open_model(c, m)}>{p("编辑", "Edit")}</Button>
                              <Button variant="ghost" disabled={any_busy || !m.enabled || !usable} loading={busy === `test-${m.id}`} onClick={() => test(m)} testId="model-test">{p("测试", "Test")}</Button>
                            </li>
                          );
                        })}
                      </ul>
                    </details>
                  ))}
                </details>
              </article>
            );
          })}
        </details>
      ))}
      <ConnectionDialog form={conn_form} templates={templates} saving={busy === "connection-save"} onChange={set_conn_form} onSave={(f) => void save_connection(f)} />
      <ModelDialog form={model_form} saving={busy === "model-save"} onChange={set_model_form} onSave={(f) => void save_model(f)} />
      <DeleteDialog connection={deleting} busy={deleting !== null && busy === `delete-${deleting.id}`} onClose={() => set_deleting(null)} onConfirm={(c) => void remove(c)} />
    </section>
  );
}
