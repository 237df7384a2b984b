/*
 * Tests a provider by sending it one tiny request and reporting the outcome as text for the user.
 * For a stored model, the rows are read first, the request runs outside any database call, and
 * confirm_model_available then marks the model available only if both rows still equal what was
 * tested. The legacy test builds its connection and model in memory from one row and records
 * nothing. AiError from key access or the request reaches the caller as CommandError.
 */
#include "ai/provider_tests.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/api_keys.hpp"
#include "ai/model_call.hpp"
#include "ai/provider_store.hpp"
#include "ai/url.hpp"
#include "db/shared_connection.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"

namespace qalo {
namespace {

// Five output tokens keep the test short; whether the provider answers matters, not what it says.
// Each probe gets a fresh request context.
ModelRequest probe(const std::string& model_id) {
    ModelRequest request;
    request.model = model_id;
    request.messages = {{"user", "ping"}};
    request.temperature = 0.0F;
    request.max_output_tokens = 5;
    request.context = new_model_request_context();
    return request;
}

// Compares values as well as updated_at, so two saves stamped with the same time are still told
// apart. A field added to ProviderConnection must be added here too, or a change to it during a
// test goes unnoticed.
bool same_connection(const ProviderConnection& a, const ProviderConnection& b) {
    return a.id == b.id && a.display_name == b.display_name && a.provider_type == b.provider_type &&
           a.base_url == b.base_url && a.legacy_model == b.legacy_model && a.enabled == b.enabled &&
           a.credential_ref == b.credential_ref && a.template_kind == b.template_kind && a.auth_mode == b.auth_mode &&
           a.models_endpoint == b.models_endpoint && a.last_models_refresh_at == b.last_models_refresh_at &&
           a.created_at == b.created_at && a.updated_at == b.updated_at;
}

// available is part of the comparison. If two tests of an unavailable model overlap, the first to
// finish sets the flag and the second is refused as changed.
bool same_model(const ProviderModel& a, const ProviderModel& b) {
    return a.id == b.id && a.provider_id == b.provider_id && a.model_id == b.model_id &&
           a.display_name == b.display_name && a.protocol == b.protocol && a.endpoint_path == b.endpoint_path &&
           a.capabilities_json == b.capabilities_json && a.source == b.source && a.enabled == b.enabled &&
           a.available == b.available && a.created_at == b.created_at && a.updated_at == b.updated_at;
}

// Looks only at the outer structure, so an empty content or output list passes. Any protocol other
// than the two named is expected to answer with output.
bool reply_has_shape(const Json& reply, std::string_view protocol) {
    if (protocol == "chat_completions") return reply.contains(Json::json_pointer("/choices/0/message"));
    const char* member = protocol == "anthropic_messages" ? "content" : "output";
    // The order of the tests matters: indexing a const JSON object with a key it lacks is
    // undefined, so contains has to come before the lookup.
    return reply.is_object() && reply.contains(member) && reply[member].is_array();
}

}  // namespace

void confirm_model_available(Connection& c, const ProviderConnection& connection, const ProviderModel& model) {
    // An immediate transaction takes SQLite's write lock before the reads, so no other writer can
    // change either row between the comparison and the update.
    WriteTransaction tx = begin_immediate(c);
    const auto now_connection = get_provider_connection(c, connection.id);
    if (!now_connection) throw DbError::not_found("provider_connection");
    const auto now_model = get_provider_model(c, model.id);
    if (!now_model) throw DbError::not_found("provider_model");
    if (!same_connection(*now_connection, connection) || !same_model(*now_model, model)) {
        throw Refusal("ai.settings_changed_during_test", "连接或模型设置在测试期间发生变化，请重试；未改变当前可用状态");
    }
    mark_provider_model_available(c, model.id);
    tx.commit();
}

std::string test_provider_model(SharedConnection& db, CredentialStore& store, std::int64_t provider_model_id,
                                const ProviderTestOptions& options) {
    // Both rows are copied out in a single run_db call. The copies drive the request and later
    // serve as the reference for what was tested.
    const auto [model, connection] = run_db(db, [&](Connection& c) {
        const auto m = get_provider_model(c, provider_model_id);
        if (!m) throw DbError::not_found("provider_model");
        const auto conn = get_provider_connection(c, m->provider_id);
        if (!conn) throw DbError::not_found("provider_connection");
        return std::pair{*m, *conn};
    });
    if (!connection.enabled || !model.enabled) throw Refusal("ai.provider_or_model_disabled", "Provider 或模型未启用");
    try {
        std::string key;
        // With auth_mode "none" the credential store is not asked at all and the key stays empty.
        if (connection.auth_mode != "none") {
            const auto stored = read_provider_api_key(store, connection.credential_ref);
            if (!stored) throw Refusal("ai.api_key_missing", "未配置 API Key");
            key = *stored;
        }
        const ModelRequest request = probe(model.model_id);
        check_isolated_base_url(connection.base_url);
        const std::string url = build_model_endpoint_url(connection, model);
        // An unknown protocol stops here, before a body is built or anything is sent.
        if (!canonical_endpoint_path(model.protocol)) throw AiError::config(fmt::format("未知模型协议: {}", model.protocol));
        Json body = build_model_request_body(model.protocol, request, {});
        TransportOptions transport;
        transport.total_timeout = options.total_timeout;
        transport.connect_timeout = options.connect_timeout;
        const Json reply = send_model_request(url, std::move(body), connection, model, key, *request.context, transport);
        // A reply that arrives but lacks the protocol's structure counts as a failed test, so an
        // endpoint speaking another protocol is not marked available.
        if (!reply_has_shape(reply, model.protocol)) {
            throw AiError::api(fmt::format("Provider={} model={} 返回的 {} 协议结构无效",
                                           redact_for_display(connection.display_name),
                                           redact_for_display(model.model_id), model.protocol));
        }
    } catch (const AiError& e) {
        throw CommandError(e.what());
    }
    // Reached only after a well-formed reply; every earlier failure throws and leaves the stored
    // availability as it was.
    run_db(db, [&](Connection& c) { confirm_model_available(c, connection, model); });
    return fmt::format("连接成功（model={}，协议={}）", model.model_id, model.protocol);
}

std::string test_provider_connection(SharedConnection& db, CredentialStore& store, std::int64_t id) {
    const auto row = run_db(db, [&](Connection& c) { return get_legacy_provider(c, id); });
    if (!row) throw Refusal("ai.provider_missing", "Provider 不存在");
    // Fields are filled by position, so the order must follow the struct. Rows tested this way are
    // treated as bearer connections whatever auth_mode they store, which is why a key is required
    // below.
    ProviderConnection connection{row->id, row->display_name, row->provider_type, row->base_url, row->model,
                                  row->enabled, row->credential_ref, "custom", "bearer", std::nullopt, std::nullopt,
                                  row->created_at, row->updated_at};
    // Id 0 stands for no stored model, and the row's single model name serves as both model id and
    // display name.
    ProviderModel model{0, row->id, row->model, row->model, "chat_completions", "/chat/completions", "{}", "legacy",
                        true, true, row->created_at, row->updated_at};
    try {
        const auto key = read_provider_api_key(store, row->credential_ref);
        if (!key) throw Refusal("ai.api_key_missing", "未配置 API Key");
        const ModelResponse reply = call_model(connection, model, *key, probe(row->model));
        // The vendor's words are shown like any error text: redacted and bounded.
        return fmt::format("连接成功（model={}）：{}", redact_for_display(reply.model), redact_for_display(reply.text));
    } catch (const AiError& e) {
        throw CommandError(e.what());
    }
}

}  // namespace qalo
