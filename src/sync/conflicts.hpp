#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace qalo {

class Connection;
struct SyncEnvironment;

struct SyncConflict {
    std::string id;
    std::string table_name;
    std::string row_key;
    std::string field;
    Json local_value;   // null when the stored text is not JSON
    Json remote_value;
    std::int64_t created_at = 0;
};

Json to_json(const SyncConflict& conflict);

// Open conflicts, newest first, ties by id.
std::vector<SyncConflict> query_open_conflicts(Connection& connection);

// Applies "local" or "remote" as a fresh local edit (capture stays on, so the choice
// travels to every peer) and closes the conflict, in one BEGIN IMMEDIATE transaction.
void resolve_conflict(Connection& connection, const SyncEnvironment& env, std::string_view id,
                      std::string_view choice);

// Closes as settled the open field conflicts of rows that ended deleted with no deletion
// conflict of theirs still open: there is no value left to choose, and they would keep the
// tombstone from being collected.
void settle_conflicts_of_deleted_rows(Connection& connection);

}  // namespace qalo
