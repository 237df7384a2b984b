#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/formats.hpp"
#include "util/json.hpp"

namespace qalo {

class Connection;
struct SyncTableSpec;

// One id of another synced row found in a row: inside the JSON text column `column`
// (empty: a value of the row itself) at the JSON pointer, with the text before the id
// when it is written "kind:id".
struct SyncReference {
    std::string column;
    std::string pointer;
    std::string prefix;
    std::string local_key;
    std::string table;

    // The name under which the reference travels in a record's refs.
    std::string location_key() const;
    bool has_location_key(std::string_view name) const;
};

// "task" → tasks and the other entity kinds; none for anything else.
std::optional<std::string_view> sync_table_for_kind(std::string_view kind);

// Every reference of the row, sorted by (column, pointer), one per place. A JSON text
// column that does not parse fails with the table's name in the message.
std::vector<SyncReference> collect_sync_references(std::string_view table, const Json& row);

// Writes the local key at the reference's place; the row is unchanged on failure.
void write_sync_reference(Json& row, const SyncReference& reference, std::string_view local_key);

// Evidence that names a workspace, an indexed document or a file of another device is
// marked remote and unavailable, without that device's ids. Never fails.
void detach_local_locations(Json& row);

// The references of a row as entity uids. A target this device holds no entity of is
// left out: no uid is made up for a row that exists nowhere.
RecordRefs collect_row_refs(Connection& connection, const SyncTableSpec& spec, const Json& row);
// The same with the uids taken from `find_uid(table, key)`.
using EntityUidLookup = std::function<std::optional<std::string>(std::string_view table, std::string_view key)>;
RecordRefs collect_row_refs(const SyncTableSpec& spec, const Json& row, const EntityUidLookup& find_uid);

}  // namespace qalo
