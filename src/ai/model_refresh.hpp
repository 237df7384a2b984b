#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model_directory.hpp"
#include "ai/provider.hpp"

// Keeping template and remote models in step with their source. Every refresh is all or
// nothing: the directory is fetched and checked whole, then written in one transaction.
// Rows kept by hand ("manual", "legacy") are never replaced by a directory.
namespace qalo {

class Connection;
class CredentialStore;
class SharedConnection;
struct ProviderTemplate;

struct ModelRefreshResult {
    std::int64_t received = 0;
    std::int64_t available = 0;
    std::int64_t unknown = 0;
    std::string source;  // "remote" or "curated"
    std::optional<std::string> message;
    std::optional<std::string> docs_url;  // curated only
};
Json to_json(const ModelRefreshResult& result);

struct RemoteApplyCounts {
    std::int64_t available = 0;
    std::int64_t unknown = 0;
    std::int64_t written = 0;  // rows that differed and were written
};

// Against the connection as it was read before the fetch; fails when its address,
// directory, auth mode or template changed meanwhile. One transaction; writes only rows
// that differ.
RemoteApplyCounts apply_remote_model_list(Connection& c, const ProviderConnection& snapshot,
                                          const std::vector<RemoteModelEntry>& entries);

// Inside the caller's transaction: adds the template's models the connection lacks.
// Returns the template's model count.
std::int64_t apply_template_models(Connection& c, const ProviderConnection& connection, std::string_view template_kind);

// (template model count, the connection's available models) in one transaction.
std::pair<std::int64_t, std::int64_t> refresh_template_models(Connection& c, const ProviderConnection& connection);

// A connection and its template models in one transaction.
ProviderConnection insert_template_connection(Connection& c, const ProviderTemplate& entry,
                                              std::string_view display_name, bool enabled);

// Re-applies template protocols to template connections' models whose protocol came
// neither from the user nor from a directory; writes only rows that differ.
// Returns the number of rows written.
std::int64_t reconcile_template_models(Connection& c);

// The command body: read, fetch without a lock, apply. Throws CommandError.
ModelRefreshResult refresh_provider_models(SharedConnection& db, CredentialStore& store, std::int64_t provider_id,
                                           const DirectoryFetchOptions& options = {});

}  // namespace qalo
