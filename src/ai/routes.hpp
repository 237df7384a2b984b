#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"

namespace qalo {

class Connection;
class CredentialStore;
class SharedConnection;

// Copies taken during resolution; later table changes do not reach them.
struct ResolvedTaskRoute {
    std::string task_kind;  // the kind asked for, also when `general` supplied the model
    AiTaskRoute route;      // the row that supplied the model; its model id is set
    ProviderConnection connection;
    ProviderModel model;
};

// The kind's own model, else the `general` route. A kind whose own model is unusable
// does not fall back. Only reads. Throws AiError::config naming the requested kind.
ResolvedTaskRoute resolve_ai_task_route(Connection& c, std::string_view task_kind);

// Checks the kind, then (when a model is given) that the model and its connection
// may serve a route; writes nothing on a refusal. Throws DbError.
void save_ai_task_route(Connection& c, std::string_view task_kind, std::optional<std::int64_t> provider_model_id);

// One hold of the shared connection around the resolution. A refusal becomes
// Refusal carrying the AiError's own text, without its layer's prefix.
ResolvedTaskRoute resolve_task_route(SharedConnection& db, std::string_view task_kind);
ResolvedTaskRoute resolve_translation_route(SharedConnection& db);
ResolvedTaskRoute resolve_global_analysis_route(SharedConnection& db);
ResolvedTaskRoute resolve_work_draft_route(SharedConnection& db);

// The key every model call of a task carries: in isolated test mode the isolated test key
// (the store is not asked), else the route's stored key; none when nothing is stored or
// there is no store. Throws AiError::credential when the store fails.
std::optional<std::string> task_api_key(CredentialStore* store, const ResolvedTaskRoute& route);

}  // namespace qalo
