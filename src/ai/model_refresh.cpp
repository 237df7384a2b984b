/*
 * Takes a provider's model list from a fixed template or from its remote directory and merges it
 * into the stored model rows. refresh_provider_models copies the connection, fetches the directory
 * between two database steps and lets apply_remote_model_list write the result in one transaction,
 * which first checks that the connection still matches the copy. entry_fields decides for one
 * directory entry which protocol applies and whether the model is usable. Rows whose source is
 * "manual" or "legacy" keep their protocol, path and switch. The template functions add missing
 * models, and reconcile_template_models brings stored rows back in line with the template.
 */
#include "ai/model_refresh.hpp"

#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "ai/api_keys.hpp"
#include "ai/catalog.hpp"
#include "ai/error.hpp"
#include "ai/provider_store.hpp"
#include "db/shared_connection.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// Members sorted by name: nlohmann::json (not the ordered kind) writes them so.
using Caps = nlohmann::json;

struct Endpoint {
    std::string protocol;
    std::string endpoint_path;
};

bool supported(std::string_view protocol) {
    for (const auto p : ai_protocols) {
        if (p == protocol) return true;
    }
    return false;
}

bool hand_kept(std::string_view source) { return source == "manual" || source == "legacy"; }

// The path is the default of that protocol, which callers may replace. A name outside these gives
// none.
std::optional<Endpoint> directory_protocol(std::string_view name) {
    if (name == "openai" || name == "chat_completions") return Endpoint{"chat_completions", "/chat/completions"};
    if (name == "responses") return Endpoint{"responses", "/responses"};
    if (name == "anthropic" || name == "anthropic_messages") return Endpoint{"anthropic_messages", "/messages"};
    return std::nullopt;
}

Caps parse_caps(std::string_view text) { return Caps::parse(text, nullptr, false); }

// A full copy of the row, so a caller can change one or two fields and write the rest back as it
// was.
ModelFields fields_of(const ProviderModel& m) {
    return {m.provider_id, m.model_id, m.display_name, m.protocol, m.endpoint_path, m.capabilities_json,
            m.source, m.enabled, m.available};
}

// The provider and model ids are left out because the rows were paired by them. Capabilities are
// compared as text, so stored JSON with other spacing or member order counts as changed.
bool same(const ModelFields& a, const ModelFields& b) {
    return a.display_name == b.display_name && a.protocol == b.protocol && a.endpoint_path == b.endpoint_path &&
           a.capabilities_json == b.capabilities_json && a.source == b.source && a.enabled == b.enabled &&
           a.available == b.available;
}

// Writes the row unless the stored one already holds exactly these values.
bool write_if_changed(Connection& c, const ModelFields& fields, const ProviderModel* stored) {
    if (stored && same(fields, fields_of(*stored))) return false;
    upsert_provider_model(c, fields);
    return true;
}

// The protocol a connection without a template default is known to speak: the one the user chose
// for it (a custom connection's provider type names it), else the one its usable models all share,
// at the endpoint path they share (else the protocol's own). Several protocols, or none, leave it
// unknown.
std::optional<Endpoint> connection_protocol(const ProviderConnection& conn, const std::vector<ProviderModel>& stored) {
    if (supported(conn.provider_type)) return directory_protocol(conn.provider_type);
    const ProviderModel* first = nullptr;
    bool same_path = true;
    for (const ProviderModel& m : stored) {
        // A row still waiting for a protocol may hold only a placeholder, so it has no say here.
        if (!supported(m.protocol) || protocol_unsettled(m.capabilities_json)) continue;
        if (!first) first = &m;
        else if (first->protocol != m.protocol) return std::nullopt;
        else same_path = same_path && first->endpoint_path == m.endpoint_path;
    }
    if (!first) return std::nullopt;
    std::optional<Endpoint> out = directory_protocol(first->protocol);
    // Two models that share "/v2/chat" pass that path on; if one differs, the default path of the
    // protocol stands.
    if (out && same_path) out->endpoint_path = first->endpoint_path;
    return out;
}

const TemplateModel* find_template_model(const ProviderTemplate* t, std::string_view model_id) {
    if (!t) return nullptr;
    for (const TemplateModel& m : t->models) {
        if (m.model_id == model_id) return &m;
    }
    return nullptr;
}

// The written row of one directory entry; counts whether it came out usable.
// `fallback`: the connection's own protocol, taken when the entry, the template model and the
// template's default name none, and the entry's type is none or "chat".
ModelFields entry_fields(const ProviderConnection& conn, const ProviderTemplate* t, const RemoteModelEntry& e,
                         const ProviderModel* r, const std::optional<Endpoint>& fallback, bool& usable) {
    // Holds what the directory itself tells. An endpoint_path counts only together with a
    // recognised protocol.
    std::optional<Endpoint> m;
    if (e.protocol) {
        m = directory_protocol(*e.protocol);
        if (m && e.endpoint_path) m->endpoint_path = *e.endpoint_path;
    }
    const bool baidu = conn.template_kind == "baidu";
    if (!m && baidu && e.model_type == "chat") m = Endpoint{"chat_completions", "/chat/completions"};
    const TemplateModel* tm = find_template_model(t, e.model_id);

    // The first reason that applies is kept. Outside hand-kept rows a marker makes the entry
    // unusable even when a protocol was found: a Baidu entry of type "embedding" with protocol
    // "openai" has an endpoint in `m` and still ends unusable.
    std::optional<std::string> marker;
    if (baidu && e.model_type && *e.model_type != "chat") marker = e.model_type;
    else if (e.protocol && !m) marker = e.protocol;
    else if (tm && !supported(tm->protocol)) marker = std::string(tm->protocol);

    std::optional<Endpoint> chosen;
    // For a hand-kept row the directory's protocol is ignored, and the model counts as usable
    // whatever the marker says.
    if (r && hand_kept(r->source)) {
        chosen = Endpoint{r->protocol, r->endpoint_path};
        usable = true;
    } else {
        // Goes from the most to the least specific source: the entry, the template's model, the
        // template's default, the connection's own protocol. `chosen` may stay empty, which the
        // test for usable covers.
        if (m) chosen = m;
        else if (tm) chosen = Endpoint{std::string(tm->protocol), std::string(tm->endpoint_path)};
        else if (t && t->protocol && t->endpoint_path) chosen = Endpoint{std::string(*t->protocol), std::string(*t->endpoint_path)};
        else if (!e.model_type || *e.model_type == "chat") chosen = fallback;  // an embedding or audio model speaks no chat protocol
        usable = !marker && chosen && supported(chosen->protocol);
    }

    ModelFields f;
    f.provider_id = conn.id;
    f.model_id = e.model_id;
    // In the row this means that the directory lists the model, usable or not, whereas
    // RemoteApplyCounts::available counts only the usable ones.
    f.available = true;
    if (usable) {
        // A new row starts from "{}" and broken text is replaced by an empty object. Valid JSON of
        // another shape can come only from a stored row, so `r` is not null in the else branch.
        Caps caps = parse_caps(r ? r->capabilities_json : "{}");
        if (caps.is_discarded()) caps = Caps::object();
        if (caps.is_object()) {
            caps.erase("needs_protocol");
            caps.erase("unsupported_protocol");
            // reconcile_template_models skips rows with this mark, so a protocol learned from the
            // directory is not overwritten by the template's.
            if (m) caps["protocol_from_remote"] = true;
            if (e.model_type) caps["model_type"] = *e.model_type;
            f.capabilities_json = caps.dump();
        } else {
            f.capabilities_json = r->capabilities_json;  // refused by the write, as it must be
        }
        f.protocol = chosen->protocol;
        f.endpoint_path = chosen->endpoint_path;
        f.display_name = r ? r->display_name : e.model_id;
        f.source = r && hand_kept(r->source) ? r->source : "remote";
        // A row that waited for a protocol was switched off for that alone.
        f.enabled = r && (hand_kept(r->source) || !protocol_unsettled(r->capabilities_json)) ? r->enabled : true;
        return f;
    }
    // The new row needs some protocol, so "responses" stands in as a placeholder; needs_protocol
    // and the cleared switch show that it is not settled.
    if (!r) {
        const Caps caps = {{"needs_protocol", true},
                           {"unsupported_protocol", marker ? Caps(*marker) : Caps(nullptr)},
                           {"model_type", e.model_type ? Caps(*e.model_type) : Caps(nullptr)}};
        f.protocol = "responses";
        f.endpoint_path = "/responses";
        f.display_name = e.model_id;
        f.capabilities_json = caps.dump();
        f.source = "remote";
        f.enabled = false;
        return f;
    }
    // A stored row keeps its protocol, path, name and switch and gets only the marks. Its source
    // becomes "remote", even where the row came from a template.
    Caps caps = parse_caps(r->capabilities_json);
    if (!caps.is_object()) caps = Caps::object();
    caps["needs_protocol"] = true;
    if (marker) caps["unsupported_protocol"] = *marker;
    if (e.model_type) caps["model_type"] = *e.model_type;
    f.capabilities_json = caps.dump();
    f.protocol = r->protocol;
    f.endpoint_path = r->endpoint_path;
    f.display_name = r->display_name;
    f.source = "remote";
    f.enabled = r->enabled;
    return f;
}

}  // namespace

// An absent docs_url leaves the member out, while an absent message is written as null.
Json to_json(const ModelRefreshResult& r) {
    Json out = Json::object();
    out["available"] = r.available;
    if (r.docs_url) out["docs_url"] = *r.docs_url;
    out["message"] = r.message ? Json(*r.message) : Json(nullptr);
    out["received"] = r.received;
    out["source"] = r.source;
    out["unknown"] = r.unknown;
    return out;
}

RemoteApplyCounts apply_remote_model_list(Connection& c, const ProviderConnection& snapshot,
                                          const std::vector<RemoteModelEntry>& entries) {
    // The write transaction begins before the connection is read again, so the comparison below
    // still holds when the rows are written. The commit comes last, and a throw on the way skips
    // it.
    WriteTransaction tx = begin_immediate(c);
    const auto now = get_provider_connection(c, snapshot.id);
    if (!now) throw DbError::not_found("provider_connection");
    // These fields decide where the list came from and how its entries are read. If one changed
    // after the snapshot, the entries may belong to another service; a changed display name does
    // not matter.
    if (now->base_url != snapshot.base_url || now->models_endpoint != snapshot.models_endpoint ||
        now->auth_mode != snapshot.auth_mode || now->template_kind != snapshot.template_kind) {
        throw Refusal("ai.connection_changed_during_refresh", "连接设置在刷新期间发生变化，请重试");
    }
    const std::vector<ProviderModel> stored = query_provider_models(c, snapshot.id);
    // Keys and pointers look into `stored`, which must stay unchanged while the map is in use.
    std::unordered_map<std::string_view, const ProviderModel*> by_id;
    for (const ProviderModel& m : stored) by_id.try_emplace(m.model_id, &m);
    const ProviderTemplate* t = template_by_kind(snapshot.template_kind);
    const std::optional<Endpoint> fallback = t && t->protocol ? std::nullopt : connection_protocol(snapshot, stored);

    RemoteApplyCounts counts;
    std::unordered_set<std::string_view> listed;
    for (const RemoteModelEntry& e : entries) {
        listed.insert(e.model_id);
        const auto it = by_id.find(e.model_id);
        const ProviderModel* r = it == by_id.end() ? nullptr : it->second;
        bool usable = false;
        const ModelFields f = entry_fields(snapshot, t, e, r, fallback, usable);
        (usable ? counts.available : counts.unknown) += 1;
        counts.written += write_if_changed(c, f, r);
    }
    // Models missing from the directory are marked unavailable, not deleted, and keep their
    // enabled switch. An empty directory therefore marks every available row that is not
    // hand-kept. Rows already unavailable are passed over, so `written` counts real changes.
    for (const ProviderModel& m : stored) {
        if (hand_kept(m.source) || listed.contains(m.model_id) || !m.available) continue;
        ModelFields f = fields_of(m);
        f.available = false;
        upsert_provider_model(c, f);
        ++counts.written;
    }
    const std::int64_t stamp = unix_now();
    if (c.execute("UPDATE provider_settings SET last_models_refresh_at = ?1, updated_at = ?1 WHERE id = ?2", stamp,
                  snapshot.id) == 0) {
        throw DbError::not_found("provider_connection");
    }
    tx.commit();
    return counts;
}

// Adds only models that have no row yet and leaves the others as they are. It opens no
// transaction, because both callers here hold one. The result is the size of the template, not the
// number added: 5 template models of which 3 are stored add 2 and return 5.
std::int64_t apply_template_models(Connection& c, const ProviderConnection& connection, std::string_view template_kind) {
    const ProviderTemplate* t = template_by_kind(template_kind);
    if (!t) throw Refusal("ai.template_unknown", "unknown fixed template");
    // Holds copies of the ids, since the query result is a temporary that ends with the loop and
    // views into it would dangle.
    std::unordered_set<std::string> stored;
    for (const ProviderModel& m : query_provider_models(c, connection.id)) stored.insert(m.model_id);
    for (const TemplateModel& tm : t->models) {
        if (stored.contains(std::string(tm.model_id))) continue;
        ModelFields f;
        f.provider_id = connection.id;
        f.model_id = std::string(tm.model_id);
        f.display_name = f.model_id;
        f.source = "template";
        Caps caps = {{"catalog_source", "curated"}, {"docs_url", std::string(t->docs_url)}};
        if (supported(tm.protocol)) {
            f.protocol = std::string(tm.protocol);
            f.endpoint_path = std::string(tm.endpoint_path);
            f.enabled = f.available = true;
        } else {
            // The same placeholder as for an unusable directory entry, but here the row is marked
            // unavailable as well.
            f.protocol = "responses";
            f.endpoint_path = "/responses";
            caps["needs_protocol"] = true;
            caps["unsupported_protocol"] = std::string(tm.protocol);
            f.enabled = f.available = false;
        }
        f.capabilities_json = caps.dump();
        upsert_provider_model(c, f);
    }
    return static_cast<std::int64_t>(t->models.size());
}

std::pair<std::int64_t, std::int64_t> refresh_template_models(Connection& c, const ProviderConnection& connection) {
    WriteTransaction tx = begin_immediate(c);
    const std::int64_t listed = apply_template_models(c, connection, connection.template_kind);
    // Counts hand-added rows too, so it can exceed `listed`: 3 template models and 2 manual ones,
    // all available, give {3, 5}.
    const std::int64_t available =
        c.query_int("SELECT COUNT(*) FROM provider_models WHERE provider_id = ?1 AND available = 1", connection.id)
            .value_or(0);
    tx.commit();
    return {listed, available};
}

ProviderConnection insert_template_connection(Connection& c, const ProviderTemplate& entry,
                                              std::string_view display_name, bool enabled) {
    // One transaction spans both steps, so the connection is not committed without its models.
    WriteTransaction tx = begin_immediate(c);
    ConnectionFields f;
    f.display_name = std::string(display_name);
    f.provider_type = std::string(entry.kind);
    f.base_url = std::string(entry.base_url);
    f.template_kind = std::string(entry.kind);
    f.auth_mode = std::string(entry.auth_mode);
    if (entry.models_endpoint) f.models_endpoint = std::string(*entry.models_endpoint);
    f.enabled = enabled;
    const ProviderConnection row = insert_provider_connection(c, f);
    apply_template_models(c, row, entry.kind);
    tx.commit();
    return row;
}

// Changes only rows that exist; missing models are not added. A second run finds protocol and path
// equal and writes nothing.
std::int64_t reconcile_template_models(Connection& c) {
    std::int64_t written = 0;
    for (const ProviderConnection& conn : query_provider_connections(c)) {
        const ProviderTemplate* t = template_by_kind(conn.template_kind);
        if (!t) continue;
        const std::vector<ProviderModel> models = query_provider_models(c, conn.id);
        std::unordered_map<std::string_view, const ProviderModel*> by_id;
        for (const ProviderModel& m : models) by_id.try_emplace(m.model_id, &m);
        for (const TemplateModel& tm : t->models) {
            if (!supported(tm.protocol)) continue;
            const auto it = by_id.find(tm.model_id);
            if (it == by_id.end()) continue;
            const ProviderModel& m = *it->second;
            // A protocol set by hand or reported by the directory takes precedence over the
            // template's.
            if (hand_kept(m.source) || capability_is_true(m.capabilities_json, "protocol_from_remote")) continue;
            if (m.protocol == tm.protocol && m.endpoint_path == tm.endpoint_path) continue;
            // Switch, name and capabilities are carried over, so a model that was turned off stays
            // off.
            ModelFields f = fields_of(m);
            f.protocol = std::string(tm.protocol);
            f.endpoint_path = std::string(tm.endpoint_path);
            upsert_provider_model(c, f);
            ++written;
        }
    }
    return written;
}

ModelRefreshResult refresh_provider_models(SharedConnection& db, CredentialStore& store, std::int64_t provider_id,
                                           const DirectoryFetchOptions& options) {
    // The row is copied out so that the network fetch can run outside run_db. The connection may
    // change meanwhile, which apply_remote_model_list detects.
    const ProviderConnection snapshot = run_db(db, [&](Connection& c) {
        auto row = get_provider_connection(c, provider_id);
        if (!row) throw DbError::not_found("provider_connection");
        return *row;
    });
    const ProviderTemplate* t = template_by_kind(snapshot.template_kind);
    // A curated template whose connection does have a directory address goes on to the remote
    // fetch below.
    if (t && t->discovery == "curated" && !resolve_models_directory_url(snapshot)) {
        const auto [listed, available] = run_db(db, [&](Connection& c) { return refresh_template_models(c, snapshot); });
        ModelRefreshResult out{listed, available, 0, "curated", {}, std::string(t->docs_url)};
        out.message = listed == 0 ? "该服务的模型目录需要额外配置或独立认证；请按官方文档手动添加账户可用模型。尚未进行远程目录验证。"
                                  : "已载入官方文档预置列表；这不代表网络验证成功或账户已开通全部模型。";
        return out;
    }
    std::string key;
    if (snapshot.auth_mode != "none") {
        // Keeps two cases apart: a failed read becomes a CommandError with the store's text, while
        // a key that was never stored is a Refusal with its own code.
        std::optional<std::string> stored;
        try {
            stored = read_provider_api_key(store, snapshot.credential_ref);
        } catch (const AiError& e) {
            throw CommandError(e.what());
        }
        if (!stored) throw Refusal("ai.api_key_missing", "未配置 API Key");
        key = std::move(*stored);
    }
    // Returns the complete list or throws, so a failure on a late page leaves the stored rows
    // untouched.
    const std::vector<RemoteModelEntry> entries = fetch_remote_model_directory(snapshot, key, options);
    const RemoteApplyCounts counts = run_db(db, [&](Connection& c) { return apply_remote_model_list(c, snapshot, entries); });
    ModelRefreshResult out{static_cast<std::int64_t>(entries.size()), counts.available, counts.unknown, "remote", {}, {}};
    // Models without a settled protocol need action from the user, so their message goes first;
    // the plan notice appears only when there are none.
    if (counts.unknown > 0) out.message = "部分模型需要手动选择兼容协议后才可使用";
    else if (snapshot.template_kind == "minimax_tokenplan") out.message = "目录包含平台模型；具体套餐权益仍以账户为准";
    return out;
}

}  // namespace qalo
