/*
 * Decides which provider model serves a task kind and stores that choice. Resolution walks from
 * the route row to the model and on to its connection, checking each before the next is read.
 * Failures found there leave as AiError::config, which resolve_task_route turns into a Refusal.
 * Saving makes similar checks but lets Refusal and DbError through as they are. task_api_key takes
 * a resolved route and finds the key for its connection.
 */
#include "ai/routes.hpp"

#include <fmt/format.h>

#include "ai/api_keys.hpp"
#include "ai/error.hpp"
#include "ai/provider_store.hpp"
#include "db/shared_connection.hpp"
#include "util/coded_error.hpp"
#include "util/isolated_mode.hpp"

namespace qalo {
namespace {

// Database failures during resolution travel as configuration errors.
template <typename F>
auto config_on_db_error(F&& read) {
    try {
        // Refusal has its own handler because its text comes from message(), while DbError gives
        // what().
        return read();
    } catch (const Refusal& e) {
        throw AiError::config(e.message());
    } catch (const DbError& e) {
        throw AiError::config(e.what());
    }
}

}  // namespace

ResolvedTaskRoute resolve_ai_task_route(Connection& c, std::string_view task_kind) {
    config_on_db_error([&] { check_ai_task_kind(task_kind); });
    const auto own = config_on_db_error([&] { return get_ai_task_route(c, task_kind); });
    const auto general = config_on_db_error([&] { return get_ai_task_route(c, "general"); });

    std::optional<AiTaskRoute> chosen;
    // An own row without a model counts as no choice: if "translation" is unbound and `general`
    // holds model 7, model 7 is used. An own row with a model is final, even when the checks below
    // reject it.
    if (own && own->provider_model_id) chosen = own;
    else if (general) chosen = general;
    else throw AiError::config(fmt::format("未配置任务路由: {}", task_kind));
    // Only an unbound `general` row can fail here, since an own row is chosen only with a model.
    if (!chosen->provider_model_id) throw AiError::config(fmt::format("任务 {} 未绑定 Provider 模型", task_kind));

    const std::int64_t model_id = *chosen->provider_model_id;
    const auto model = config_on_db_error([&] { return get_provider_model(c, model_id); });
    if (!model) throw AiError::config(fmt::format("任务 {} 的 Provider 模型不存在: {}", task_kind, model_id));
    if (!model->enabled) throw AiError::config(fmt::format("任务 {} 的模型 {} 已禁用", task_kind, model->model_id));
    if (!model->available) throw AiError::config(fmt::format("任务 {} 的模型 {} 当前不可用", task_kind, model->model_id));

    const auto connection = config_on_db_error([&] { return get_provider_connection(c, model->provider_id); });
    if (!connection) throw AiError::config("Provider connection 不存在");
    if (!connection->enabled) {
        throw AiError::config(fmt::format("任务 {} 的 Provider {} 已禁用", task_kind, connection->display_name));
    }
    config_on_db_error([&] { check_ai_protocol(model->protocol); });
    return {std::string(task_kind), *chosen, *connection, *model};
}

void save_ai_task_route(Connection& c, std::string_view task_kind, std::optional<std::int64_t> provider_model_id) {
    check_ai_task_kind(task_kind);
    // Without a model id there is nothing to check, and the route is stored unbound; resolution
    // then turns to `general`.
    if (provider_model_id) {
        const auto model = get_provider_model(c, *provider_model_id);
        if (!model) throw DbError::not_found("provider_model");
        // Resolution does not look at needs_protocol. A model that gains the flag after its route
        // was saved is stopped later, in build_model_endpoint_url.
        if (!model->enabled || !model->available || capability_is_true(model->capabilities_json, "needs_protocol")) {
            throw Refusal("ai.route_model_unusable", "provider model is disabled, unavailable, or awaiting protocol selection");
        }
        const auto connection = get_provider_connection(c, model->provider_id);
        if (!connection) throw DbError::not_found("provider_connection");
        if (!connection->enabled) throw Refusal("ai.route_connection_disabled", "provider connection is disabled");
    }
    upsert_ai_task_route(c, task_kind, provider_model_id);
}

ResolvedTaskRoute resolve_task_route(SharedConnection& db, std::string_view task_kind) {
    // The AiError is converted inside the callback, so with_db sees only the Refusal. Other
    // exception types pass through unchanged.
    return db.with_db([&](Connection& c) {
        try {
            return resolve_ai_task_route(c, task_kind);
        } catch (const AiError& e) {
            throw Refusal("ai.route_unresolved", e.message(), {{"detail", e.message()}});
        }
    });
}

ResolvedTaskRoute resolve_translation_route(SharedConnection& db) { return resolve_task_route(db, "translation"); }
ResolvedTaskRoute resolve_global_analysis_route(SharedConnection& db) { return resolve_task_route(db, "global_analysis"); }
ResolvedTaskRoute resolve_work_draft_route(SharedConnection& db) { return resolve_task_route(db, "work_draft"); }

std::optional<std::string> task_api_key(CredentialStore* store, const ResolvedTaskRoute& route) {
    // Tested before the null check, so isolated test mode works without a credential store.
    if (isolated_test_mode()) return isolated_test_api_key();
    if (store == nullptr) return std::nullopt;
    return get_provider_api_key(*store, route.connection);
}

}  // namespace qalo
