#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"

// Storage of the provider catalogue: connections, their models and the task routes.
// Every write stamps `updated_at`; there is no concurrency token, the last write
// wins. Validation failures are Refusals, missing rows DbError::not_found.
namespace qalo {

class Connection;

// The fields a connection save writes, in the order the statements bind them.
struct ConnectionFields {
    std::string display_name;
    std::string provider_type;
    std::string base_url;
    std::string legacy_model;
    std::string template_kind = "custom";
    std::string auth_mode = "bearer";
    std::optional<std::string> models_endpoint;
    bool enabled = false;
};

struct LegacyProviderFields {
    std::string display_name;
    std::string provider_type;
    std::string base_url;
    std::string model;
    bool enabled = false;
};

struct ModelFields {
    std::int64_t provider_id = 0;
    std::string model_id;
    std::string display_name;
    std::string protocol;
    std::string endpoint_path;
    std::string capabilities_json = "{}";
    std::string source;
    bool enabled = true;
    bool available = true;
};

// "provider-" and a fresh UUID v4; made once per row and never changed.
std::string new_credential_ref();

std::vector<ProviderConnection> query_provider_connections(Connection& c);
std::optional<ProviderConnection> get_provider_connection(Connection& c, std::int64_t id);
ProviderConnection insert_provider_connection(Connection& c, const ConnectionFields& fields);
ProviderConnection update_provider_connection(Connection& c, std::int64_t id, const ConnectionFields& fields);

// All models ordered by (provider_id, id), or one connection's ordered by id.
std::vector<ProviderModel> query_provider_models(Connection& c, std::optional<std::int64_t> provider_id);
std::optional<ProviderModel> get_provider_model(Connection& c, std::int64_t id);
// Keyed by (provider_id, model_id): an existing row keeps its id and created_at.
ProviderModel upsert_provider_model(Connection& c, const ModelFields& fields);
// Enabling refuses a model whose protocol is still unsettled.
void update_provider_model_enabled(Connection& c, std::int64_t id, bool enabled);
void mark_provider_model_available(Connection& c, std::int64_t id);

std::vector<AiTaskRoute> query_ai_task_routes(Connection& c);  // ordered by kind, byte order
std::optional<AiTaskRoute> get_ai_task_route(Connection& c, std::string_view task_kind);
// Tests nothing about the model; a missing id stores NULL.
void upsert_ai_task_route(Connection& c, std::string_view task_kind, std::optional<std::int64_t> provider_model_id);

std::vector<ProviderSettings> query_legacy_providers(Connection& c);
std::optional<ProviderSettings> get_legacy_provider(Connection& c, std::int64_t id);
ProviderSettings insert_legacy_provider(Connection& c, const LegacyProviderFields& fields);
void update_legacy_provider(Connection& c, std::int64_t id, const LegacyProviderFields& fields);

}  // namespace qalo
