/*
 * Carries out create, edit and delete for provider connections across two stores that share no
 * transaction: rows in provider_settings and keys in the credential store, linked by each row's
 * credential_ref. Input is trimmed and checked first, so bad text fails before either store is
 * touched. New rows are inserted and then given their key, while edits go through edit_with_key,
 * which picks the order of the two writes by whether the address moved. The older save and delete
 * paths work on the same table and share these helpers.
 */
#include "ai/provider_connections.hpp"

#include <fmt/format.h>

#include "ai/api_keys.hpp"
#include "ai/catalog.hpp"
#include "ai/error.hpp"
#include "ai/model_refresh.hpp"
#include "ai/provider_store.hpp"
#include "ai/url.hpp"
#include "db/shared_connection.hpp"
#include "util/command_error.hpp"
#include "util/text_checks.hpp"

namespace qalo {
namespace {

// Runs a credential step and hands back its result, turning only AiError into CommandError with
// the same message. Other exceptions, such as a database error, pass through unchanged.
template <typename F>
auto credential_step(F&& step) {
    try {
        return step();
    } catch (const AiError& e) {
        throw CommandError(e.what());
    }
}

// An empty string counts as no key, so a form sent with a blank key field leaves the stored key
// alone unless the origin moves.
bool given(const std::optional<std::string>& key) { return key && !key->empty(); }

// Compares origins when both addresses yield one. If either does not, the trimmed texts are
// compared instead, so any edit beyond surrounding whitespace then counts as a move.
bool origin_changes(std::string_view before, std::string_view after) {
    const auto a = endpoint_origin(before);
    const auto b = endpoint_origin(after);
    if (a && b) return *a != *b;
    return trim_text(before) != trim_text(after);
}

// Runs the row write; keeps the credential in step with where the row now points.
template <typename Write>
auto edit_with_key(CredentialStore& store, const std::string& credential_ref, std::string_view old_base,
                   std::string_view new_base, const std::optional<std::string>& key, Write&& write) {
    // With a move, the credential changes before the row does: a failure there throws while the
    // row still holds the old address, and the old key is never paired with the new one. Without a
    // move, the row is written first, so a failed row write leaves the stored key as it was.
    const bool moved = origin_changes(old_base, new_base);
    if (moved) {
        credential_step([&] {
            if (given(key)) write_provider_api_key(store, credential_ref, *key);
            else delete_provider_api_key(store, credential_ref);
        });
    }
    auto row = write();
    if (!moved && given(key)) credential_step([&] { write_provider_api_key(store, credential_ref, *key); });
    return row;
}

// A new row whose key cannot be stored is taken back, so "Save" again creates no twin.
template <typename Row>
void store_key_of_new_row(SharedConnection& db, CredentialStore& store, const Row& row,
                          const std::optional<std::string>& key) {
    // Having no key is not an error here; the row simply stays without one.
    if (!given(key)) return;
    try {
        write_provider_api_key(store, row.credential_ref, *key);
    } catch (const AiError& e) {
        // If the row cannot be removed either, the user is told that the connection exists without
        // its key, since saving again as new would then add a second row.
        try {
            run_db(db, [&](Connection& c) { c.execute("DELETE FROM provider_settings WHERE id = ?1", row.id); });
        } catch (const std::exception&) {
            throw CommandError(fmt::format("{}；连接已保存但未写入 Key，请在连接设置中重新填写", e.what()));
        }
        throw CommandError(e.what());
    }
}

// Checked before any write, so a malformed key neither creates a row that must be taken back nor
// interrupts an edit halfway.
void check_key_text(const std::optional<std::string>& key) {
    if (given(key)) credential_step([&] { check_provider_api_key(*key); });
}

}  // namespace

std::vector<ProviderConnection> refresh_template_models_and_query_connections(Connection& c) {
    reconcile_template_models(c);
    return query_provider_connections(c);
}

ProviderConnection save_provider_connection(SharedConnection& db, CredentialStore& store, const ConnectionSave& s) {
    ConnectionFields f;
    f.display_name = require_text(s.display_name, "Provider 显示名称");
    f.base_url = require_text(s.base_url, "Provider Base URL");
    f.provider_type = s.provider_type.value_or("custom");
    f.legacy_model = s.legacy_model.value_or("");
    f.template_kind = s.template_kind.value_or("custom");
    f.auth_mode = s.auth_mode.value_or("bearer");
    f.models_endpoint = normalize_optional_text(s.models_endpoint);
    f.enabled = s.enabled;
    // insert and update check these two values again, but on an edit that comes after the
    // credential may have been changed, so they have to be refused here first.
    as_command_errors([&] {
        check_template_kind(f.template_kind);
        check_auth_mode(f.auth_mode);
    });
    check_key_text(s.api_key);
    if (!s.id) {
        const ProviderConnection row = run_db(db, [&](Connection& c) { return insert_provider_connection(c, f); });
        store_key_of_new_row(db, store, row, s.api_key);
        return row;
    }
    // The stored row supplies what the save does not carry: the credential_ref to write under and
    // the old address to compare with the new one.
    const ProviderConnection old = run_db(db, [&](Connection& c) {
        auto row = get_provider_connection(c, *s.id);
        if (!row) throw DbError::not_found("provider_connection");
        return *row;
    });
    return edit_with_key(store, old.credential_ref, old.base_url, f.base_url, s.api_key, [&] {
        return run_db(db, [&](Connection& c) { return update_provider_connection(c, *s.id, f); });
    });
}

ProviderConnection create_provider_template(SharedConnection& db, CredentialStore& store, const TemplateCreate& create) {
    const ProviderTemplate* entry = template_by_kind(create.template_kind);
    if (!entry) throw CommandError("未找到提供商模板");
    // A catalogue entry may exist only to be listed; its note then becomes the error text shown to
    // the user.
    if (!entry->configurable) throw CommandError(fmt::format("{}：{}", entry->display_name, entry->note));
    // A display name that normalizes to nothing falls back to the catalogue's own name for the
    // template.
    const std::string name = normalize_optional_text(create.display_name).value_or(std::string(entry->display_name));
    check_key_text(create.api_key);
    const ProviderConnection row = run_db(db, [&](Connection& c) {
        return insert_template_connection(c, *entry, name, create.enabled.value_or(true));
    });
    store_key_of_new_row(db, store, row, create.api_key);
    return row;
}

void delete_provider(SharedConnection& db, CredentialStore& store, std::int64_t id) {
    // The legacy read serves every row of provider_settings, as both kinds of connection live in
    // that table; it is needed here for the credential_ref.
    const auto row = run_db(db, [&](Connection& c) { return get_legacy_provider(c, id); });
    if (!row) throw CommandError("Provider 不存在");
    credential_step([&] { delete_provider_api_key(store, row->credential_ref); });
    run_db(db, [&](Connection& c) {
        // Zero deleted rows means the row went away after the read above, which is reported rather
        // than taken as success.
        if (c.execute("DELETE FROM provider_settings WHERE id = ?1", id) == 0) throw DbError::not_found("provider_setting");
    });
}

ProviderSettings save_provider(SharedConnection& db, CredentialStore& store, const LegacySave& s) {
    LegacyProviderFields f;
    f.display_name = require_text(s.display_name, "Provider 显示名称");
    f.provider_type = require_text(s.provider_type, "Provider 类型");
    f.base_url = require_text(s.base_url, "Provider Base URL");
    f.model = require_text(s.model, "Provider 模型");
    f.enabled = s.enabled;
    check_key_text(s.api_key);
    if (!s.id) {
        const ProviderSettings row = run_db(db, [&](Connection& c) { return insert_legacy_provider(c, f); });
        store_key_of_new_row(db, store, row, s.api_key);
        return row;
    }
    const auto old = run_db(db, [&](Connection& c) { return get_legacy_provider(c, *s.id); });
    if (!old) throw CommandError(DbError::not_found("provider_setting").what());
    return edit_with_key(store, old->credential_ref, old->base_url, f.base_url, s.api_key, [&] {
        return run_db(db, [&](Connection& c) {
            // Update and re-read run inside one run_db call, because update_legacy_provider
            // returns nothing and the caller expects the row as stored, with its new updated_at.
            update_legacy_provider(c, *s.id, f);
            auto row = get_legacy_provider(c, *s.id);
            if (!row) throw CommandError("Provider 不存在");
            return *row;
        });
    });
}

}  // namespace qalo
