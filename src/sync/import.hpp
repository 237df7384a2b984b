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
SyncRunSummary import_peer_states(Connection& connection, const SyncEnvironment& env,
                                  const std::filesystem::path& sync_root, std::string_view device_id,
                                  std::string_view dataset_id, std::string_view generation);

}  // namespace qalo
