#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qalo {

class Connection;
struct SyncEnvironment;

struct SyncRunSummary {
    std::uint64_t uploaded = 0;
    std::uint64_t applied = 0;
    std::uint64_t pending = 0;
    std::uint64_t conflicts = 0;
};

// Applies every peer state file of the generation not applied yet, device folder by
// device folder, oldest first, all or nothing with capture suppressed. Files are
// verified before the write transaction begins, so a slow folder never holds the lock.
// `counter_after`, when given, receives the sequence counter as the import commits.
SyncRunSummary import_peer_states(Connection& connection, const SyncEnvironment& env,
                                  const std::filesystem::path& sync_root, std::string_view device_id,
                                  std::string_view dataset_id, std::string_view generation,
                                  std::int64_t* counter_after = nullptr);

// True when the generation holds a peer state file the import would read: one not
// applied yet, or one whose sequence was applied under another name.
bool peer_states_waiting(Connection& connection, const std::filesystem::path& sync_root, std::string_view device_id,
                         std::string_view generation);

}  // namespace qalo
