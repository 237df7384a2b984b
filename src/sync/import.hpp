#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qalo {

class Connection;
struct SyncEnvironment;

// A peer file this run could not apply: the others went on without it.
struct SetAsideFile {
    std::string device_id;
    std::string file;
    std::string reason;
};

struct SyncRunSummary {
    std::uint64_t uploaded = 0;
    std::uint64_t applied = 0;
    std::uint64_t pending = 0;
    std::uint64_t conflicts = 0;
    std::vector<SetAsideFile> set_aside;
    std::vector<std::string> skipped_blobs;  // stored names that break the blob-name rule
    std::string own_file_notice;             // this device's newest file was damaged: published afresh
};

// What the user reads of the files set aside, the blobs skipped and an own file published
// afresh; empty when none.
std::string set_aside_text(const SyncRunSummary& summary);

// Applies every peer state file of the generation not applied yet, device folder by
// device folder, oldest first, each file all or nothing with capture suppressed: a file
// that cannot be applied is rolled back alone and listed in `set_aside`. Files are
// verified before the write transaction begins, so a slow folder never holds the lock.
// `counter_after`, when given, receives the sequence counter as the import commits.
SyncRunSummary import_peer_states(Connection& connection, const SyncEnvironment& env,
                                  const std::filesystem::path& sync_root, std::string_view device_id,
                                  std::string_view dataset_id, std::string_view generation,
                                  std::int64_t* counter_after = nullptr);

// True when the generation holds a peer state file the import would read: one not applied
// yet and not set aside unchanged since. Those still set aside go to `still_set_aside`.
bool peer_states_waiting(Connection& connection, const std::filesystem::path& sync_root, std::string_view device_id,
                         std::string_view generation, std::vector<SetAsideFile>* still_set_aside = nullptr);

}  // namespace qalo
