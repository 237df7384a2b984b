/*
 * Seeds a connection and its models by filling a fields struct and handing it to the store's own
 * insert or upsert. The connection has to come first, because its id goes into each model as the
 * provider id.
 */
#pragma once
#include <cstdint>
#include <string>

#include "ai/provider_store.hpp"
#include "db/connection.hpp"

// Connections and models written through the storage operations themselves.
namespace qalo::testing {

inline ProviderConnection add_connection(Connection& c, const std::string& name, bool enabled = true) {
    // Template kind and auth mode are not set here, so they keep the struct's defaults.
    ConnectionFields fields;
    fields.display_name = name;
    fields.provider_type = "custom";
    fields.base_url = "http://127.0.0.1:9";
    fields.enabled = enabled;
    return insert_provider_connection(c, fields);
}

inline ProviderModel add_model(Connection& c, std::int64_t provider_id, const std::string& model_id,
                               bool enabled = true, bool available = true,
                               const std::string& capabilities = "{}") {
    ModelFields fields;
    fields.provider_id = provider_id;
    fields.model_id = model_id;
    // One string serves as id and display name, so it must be acceptable as both.
    fields.display_name = model_id;
    fields.protocol = "chat_completions";
    fields.endpoint_path = "/chat/completions";
    fields.capabilities_json = capabilities;
    fields.source = "manual";
    fields.enabled = enabled;
    fields.available = available;
    return upsert_provider_model(c, fields);
}

}  // namespace qalo::testing
