#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/provider.hpp"

// Connection commands' bodies. A key never enters the database; it is written to the
// credential store after the row, and a command that cannot store it leaves no new row.
namespace qalo {

class Connection;
class CredentialStore;
class SharedConnection;

struct ConnectionSave {
    std::optional<std::int64_t> id;
    std::string display_name;
    std::optional<std::string> provider_type;
    std::string base_url;
    std::optional<std::string> legacy_model;
    std::optional<std::string> template_kind;
    std::optional<std::string> auth_mode;
    std::optional<std::string> models_endpoint;
    bool enabled = false;
    std::optional<std::string> api_key;
};

struct LegacySave {
    std::optional<std::int64_t> id;
    std::string display_name;
    std::string provider_type;
    std::string base_url;
    std::string model;
    bool enabled = false;
    std::optional<std::string> api_key;
};

struct TemplateCreate {
    std::string template_kind;
    std::optional<std::string> api_key;
    std::optional<bool> enabled;
    std::optional<std::string> display_name;
};

// Template models brought in line with the catalogue (rows that differ only), then all
// connections by id.
std::vector<ProviderConnection> refresh_template_models_and_query_connections(Connection& c);

// An edit that moves the connection to another origin forgets the stored key unless the
// same save brings a new one, so no request carries the old key to the new host.
ProviderConnection save_provider_connection(SharedConnection& db, CredentialStore& store, const ConnectionSave& save);
ProviderConnection create_provider_template(SharedConnection& db, CredentialStore& store, const TemplateCreate& create);
// The key goes first: a key that cannot be removed keeps the connection, and says so.
void delete_provider(SharedConnection& db, CredentialStore& store, std::int64_t id);

ProviderSettings save_provider(SharedConnection& db, CredentialStore& store, const LegacySave& save);

}  // namespace qalo
