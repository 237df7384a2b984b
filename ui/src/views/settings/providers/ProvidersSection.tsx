import { useEffect, useState } from "react";
import * as ai from "../../../api/ai";
import type { ProviderConnection, ProviderModelView, ProviderTemplate } from "../../../api/ai";
import { Field } from "../../../components/Field";
import { TextInput } from "../../../components/TextInput";
import { Button } from "../../../components/Button";
import { SectionStatus } from "../../../components/SectionStatus";
import { error_text } from "../../../services/call";
import { useI18n } from "../../../services/i18n";
import { show_toast } from "../../../services/toast";
import { ConnectionDialog, DeleteDialog, ModelDialog, type ConnectionForm, type ModelForm } from "./ProviderDialogs";
import {
  DEFAULT_CUSTOM_PROTOCOL, access_label, connection_protocol, discovery_of, is_usable, protocol_groups, protocol_label, read_folds,
  refresh_error_text, reveal_keys, saved_capabilities, template_of, vendor_groups, vendor_of, write_folds, model_form_valid,
} from "./provider_rules";

const storage = typeof localStorage === "undefined" ? undefined : localStorage;

export function ProvidersSection() {
  const { t, lang, backend } = useI18n();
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
  // The first model that passed its test while no default is chosen, offered as the default.
  const [default_offer, set_default_offer] = useState<number | null>(null);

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

  const set_open = (keys: string[], open: boolean) =>
    set_folds((now) => {
      if (keys.every((key) => now[key] === open)) return now;
      const next = { ...now, ...Object.fromEntries(keys.map((key) => [key, open])) };
      write_folds(storage, next);
      return next;
    });
  const toggle_fold = (key: string, open: boolean) => set_open([key], open);
  // Opens the panels that hold these models of the connection, so what an action just wrote stays in view.
  const reveal = (c: ProviderConnection, shown: ProviderModelView[]) => set_open(reveal_keys(vendor_of(c, templates), c.id, shown), true);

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
    if (!form.nickname.trim() || !form.base_url.trim()) return set_conn_form({ ...form, error: t("providers.nicknameBaseUrl") });
    if (tpl && !tpl.configurable) return set_conn_form({ ...form, error: t("providers.planDoesNot") });
    if (!form.editing && form.auth_mode !== "none" && !form.api_key.trim()) return set_conn_form({ ...form, error: t("providers.enterApiKey") });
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
        // A custom connection keeps the protocol of its models in its provider type.
        const providerType = form.template_kind === "custom" && form.protocol ? form.protocol : base.providerType;
        saved = await ai.save_provider_connection({
          ...base, providerType, displayName: form.nickname.trim(), baseUrl: form.base_url.trim(), authMode: form.auth_mode,
          modelsEndpoint: endpoint, enabled: current ? form.enabled : true,
        });
      }
      put_connection(saved);
      current = saved;
      await load_one(saved.id);
      reveal(saved, []);
      return t("providers.connectionSaved");
    });
    if (failed !== null) return set_conn_form((f) => (f ? { ...f, editing: current, error: failed } : f));
    set_conn_form(null);
    // A new connection's catalogue is what the user would fetch next.
    if (!form.editing && current) refresh(current);
  };

  const save_key = (c: ProviderConnection) => {
    const key = key_fields[c.id] ?? "";
    if (!key.trim()) return;
    void run(`key-${c.id}`, async () => {
      put_connection(await ai.save_provider_connection(ai.connection_args(c, key)));
      set_keys((k) => ({ ...k, [c.id]: true }));
      set_key_fields((f) => ({ ...f, [c.id]: "" }));
      return t("providers.apiKeySaved");
    });
  };

  const refresh = (c: ProviderConnection) =>
    void run(`refresh-${c.id}`, async () => {
      const r = await ai.refresh_provider_models(c.id);
      const list = await ai.list_provider_models(c.id);
      set_models((m) => ({ ...m, [c.id]: list }));
      reveal(c, list);
      const head = r.source === "curated"
        ? t("providers.catalogUpdatedEntries", { received: r.received })
        : t("providers.remoteCatalogEntries", { received: r.received, unknown: r.unknown });
      return r.message ? `${head} · ${backend(r.message)}` : head;
    }, (text) => refresh_error_text(text, lang));

  const toggle = (m: ProviderModelView) => {
    if (!m.enabled && !is_usable(m)) return;
    void run(`toggle-${m.id}`, async () => {
      await ai.set_provider_model_enabled(m.id, !m.enabled);
      set_models((all) => ({ ...all, [m.provider_id]: (all[m.provider_id] ?? []).map((x) => (x.id === m.id ? { ...x, enabled: !m.enabled } : x)) }));
      return m.enabled ? t("settings.modelDisabled") : t("settings.modelEnabled");
    });
  };

  const test = (m: ProviderModelView) =>
    void run(`test-${m.id}`, async () => {
      await ai.test_provider_model(m.id);
      set_tested((now) => new Set(now).add(m.id));
      set_models((all) => ({ ...all, [m.provider_id]: (all[m.provider_id] ?? []).map((x) => (x.id === m.id ? { ...x, available: true } : x)) }));
      const routes = await ai.list_ai_task_routes().catch(() => null);
      if (routes && !routes.some((r) => r.task_kind === "general" && r.provider_model_id !== null)) set_default_offer(m.id);
      return t("settings.testSuccess");
    });

  const make_default = (m: ProviderModelView) =>
    void run(`default-${m.id}`, async () => {
      await ai.save_ai_task_route("general", m.id);
      set_default_offer(null);
      return t("providers.defaultModelSet", { model: m.display_name });
    });

  const save_model = async (form: ModelForm) => {
    if (!model_form_valid(form)) {
      return set_model_form({ ...form, error: t("providers.enterModelId") });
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
      reveal(form.connection, [saved]);
      return t("providers.modelSaved");
    });
    if (failed !== null) return set_model_form((f) => (f ? { ...f, error: failed } : f));
    set_model_form(null);
    // After the kept scroll position is back: the row may have moved to another group.
    const row_id = `model-row-${form.model ? form.model.model_id : form.model_id.trim()}`;
    requestAnimationFrame(() => requestAnimationFrame(() =>
      document.querySelector(`[data-testid="${CSS.escape(row_id)}"]`)?.scrollIntoView({ block: "nearest" })));
  };

  const remove = async (c: ProviderConnection) => {
    const failed = await run(`delete-${c.id}`, async () => {
      await ai.delete_provider(c.id);
      set_connections((list) => list.filter((x) => x.id !== c.id));
      return t("providers.connectionDeleted");
    });
    if (failed === null) set_deleting(null);
  };

  const open_add = () => {
    const vendor = templates[0]?.vendor ?? "custom";
    const tpl = templates.find((x) => x.vendor === vendor);
    set_conn_form({
      editing: null, vendor, template_kind: tpl?.kind ?? "custom", nickname: tpl?.display_name ?? "", api_key: "",
      base_url: tpl?.base_url ?? "", models_endpoint: tpl?.models_endpoint ?? "", auth_mode: tpl?.auth_mode ?? "bearer",
      protocol: tpl ? "" : DEFAULT_CUSTOM_PROTOCOL, enabled: true, error: null,
    });
  };
  const open_edit = (c: ProviderConnection) =>
    set_conn_form({
      editing: c, vendor: vendor_of(c, templates), template_kind: c.template_kind, nickname: c.display_name, api_key: "",
      base_url: c.base_url, auth_mode: c.auth_mode, protocol: connection_protocol(c), enabled: c.enabled, error: null,
      // A custom endpoint without a discovery address is offered the one beside its base address.
      models_endpoint: c.models_endpoint ?? (c.template_kind === "custom" ? discovery_of(c.base_url) : ""),
    });
  const open_model = (c: ProviderConnection, m: ProviderModelView | null) => {
    const usable = m ? is_usable(m) : false;
    set_model_form({
      connection: c, model: m, model_id: m?.model_id ?? "", display_name: m?.display_name ?? "",
      protocol: m && usable ? m.protocol : "", endpoint_path: m?.endpoint_path ?? "", enabled: m && usable ? m.enabled : false, error: null,
    });
  };

  const any_busy = busy !== null;
  const notice = loading ? t("providers.loadingConnections") : connections.length === 0 ? t("providers.noConnectionsYet") : "";

  return (
    <section id="providers" className="settings-section" data-testid="settings-providers">
      <header className="settings-section__head">
        <div>
          <h3>{t("providers.modelConnections")}</h3>
          <p className="hint">{t("providers.manageSeparateAccounts")}</p>
        </div>
        <Button onClick={open_add} disabled={loading || any_busy} testId="provider-add">{t("providers.addConnection")}</Button>
      </header>
      <SectionStatus failure={error} notice={notice} />
      {vendor_groups(connections, templates).map((group) => (
        <details key={group.vendor} className="fold" open={folds[`vendor:${group.vendor}`] ?? false}
          onToggle={(e) => toggle_fold(`vendor:${group.vendor}`, (e.currentTarget as HTMLDetailsElement).open)}>
          <summary>{group.vendor === "custom" ? t("providers.customProviders") : group.vendor} · {t("providers.connections", { count: group.connections.length })}</summary>
          {group.connections.map((c) => {
            const tpl = template_of(templates, c.template_kind);
            const list = models[c.id] ?? [];
            return (
              <article key={c.id} className="provider-card" data-testid={`provider-card-${c.id}`}>
                <header className="provider-card__head">
                  <strong>{c.display_name}</strong>
                  <span className="tag">{tpl?.display_name ?? (c.template_kind === "custom" ? t("providers.custom") : c.template_kind)}</span>
                  <span className="hint">{c.base_url}</span>
                  <Button variant="secondary" disabled={any_busy} loading={busy === `refresh-${c.id}`} onClick={() => refresh(c)} testId="provider-refresh">{t("providers.refreshModels")}</Button>
                  <Button variant="secondary" disabled={any_busy} onClick={() => open_edit(c)}>{t("providers.settings")}</Button>
                  <Button variant="danger" disabled={any_busy} onClick={() => set_deleting(c)}>{t("common.delete")}</Button>
                </header>
                {tpl?.note && (
                  <p className={tpl.service_tier === "plan" ? "hint provider-card__note--plan" : "hint"}>
                    {tpl.note}{" "}
                    {tpl.docs_url && <a href={tpl.docs_url} target="_blank" rel="noreferrer noopener">{t("providers.providerDocumentation")} ↗</a>}
                  </p>
                )}
                <div className="provider-card__key">
                  <Field label={t("providers.replaceApiKey")} className="provider-card__key-field">
                    <TextInput type="password" value={key_fields[c.id] ?? ""} placeholder={t("providers.enterNewKey")} testId="provider-key"
                      onChange={(value) => set_key_fields((f) => ({ ...f, [c.id]: value }))} />
                  </Field>
                  <Button variant="secondary" disabled={!(key_fields[c.id] ?? "").trim() || any_busy} onClick={() => save_key(c)} testId="provider-key-save">{t("providers.saveKey")}</Button>
                  <span data-testid="provider-key-state">{keys[c.id] ? t("providers.keyConfigured") : t("providers.noKeyConfigured")}</span>
                </div>
                <details className="fold" open={folds[`models:${c.id}`] ?? false}
                  onToggle={(e) => toggle_fold(`models:${c.id}`, (e.currentTarget as HTMLDetailsElement).open)}>
                  <summary>{t("providers.models")} · {list.length} {t("settings.enabled")} {list.filter((m) => m.enabled).length}</summary>
                  <div className="provider-card__bar">
                    <span className="hint">{t("providers.catalogEntryDoes")}</span>
                    <Button variant="secondary" disabled={any_busy} onClick={() => open_model(c, null)}>{t("providers.addModel")}</Button>
                  </div>
                  {list.length === 0 && <p className="hint">{t("providers.refreshCatalogAdd")}</p>}
                  {protocol_groups(list).map((g) => (
                    <details key={g.group} className="fold" open={folds[`protocol:${c.id}:${g.group}`] ?? false}
                      onToggle={(e) => toggle_fold(`protocol:${c.id}:${g.group}`, (e.currentTarget as HTMLDetailsElement).open)}>
                      <summary>{g.group === "unknown" ? t("providers.unknownUnsupported") : protocol_label(g.group)} · {g.models.length}</summary>
                      <ul className="model-list">
                        {g.models.map((m) => {
                          const usable = is_usable(m);
                          return (
                            <li key={m.id} className="model-row" data-testid={`model-row-${m.model_id}`}>
                              <strong>{m.display_name}</strong>
                              <span className="hint">{m.model_id} · {m.endpoint_path || "—"}</span>
                              <span className={usable ? "tag" : "tag tag--attention"}>{access_label(m, lang, tested.has(m.id))}</span>
                              {/contributor/i.test(m.model_id) && <span className="hint">{t("providers.contributorModelPrompts")}</span>}
                              <span>{m.enabled ? t("providers.enabled") : t("settings.disabled")}</span>
                              <Button variant="ghost" disabled={any_busy || (!m.enabled && !usable)} onClick={() => toggle(m)} testId="model-toggle">{m.enabled ? t("providers.disable") : t("providers.enable")}</Button>
                              <Button variant="ghost" disabled={any_busy} onClick={() => open_model(c, m)}>{t("common.edit")}</Button>
                              <Button variant="ghost" disabled={any_busy || !m.enabled || !usable} loading={busy === `test-${m.id}`} onClick={() => test(m)} testId="model-test">{t("providers.test")}</Button>
                              {default_offer === m.id && (
                                <Button variant="secondary" disabled={any_busy} loading={busy === `default-${m.id}`} onClick={() => make_default(m)} testId="model-make-default">
                                  {t("providers.makeDefaultModel")}
                                </Button>
                              )}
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
