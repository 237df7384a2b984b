#pragma once
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace qalo {

class Connection;

// One synced table: its key column, the columns that hold keys of other synced tables
// (column, target table), and the columns that never leave this device.
struct SyncTableSpec {
    std::string_view table;
    std::string_view key_column;
    std::span<const std::pair<std::string_view, std::string_view>> foreign_keys;
    std::span<const std::string_view> local_columns;

    bool is_local_column(std::string_view column) const;
    // The target table when the key column is also a foreign key (the row's identity is its owner's).
    const std::pair<std::string_view, std::string_view>* owner_key() const;
};

// The synced tables in processing order (trigger installation, folding).
std::span<const SyncTableSpec> sync_tables();

// How many triggers the installer creates on a complete schema.
std::size_t sync_capture_trigger_count();

// Installs the triggers that journal every write of a synced table into
// sync_pending_edits while a dataset is connected and capture is not suppressed.
// Existing triggers stay; runs after the migrations whenever a trigger is missing.
void install_sync_capture_triggers(Connection& connection);

}  // namespace qalo
