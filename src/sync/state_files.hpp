#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/formats.hpp"

namespace qalo {

class Connection;
struct SyncEnvironment;

inline constexpr std::uint64_t state_file_limit = 8'388'608;      // a state or chunk file
inline constexpr std::uint64_t state_total_limit = 134'217'728;   // all chunks of one state
inline constexpr std::uint64_t record_limit = 8'388'605;          // one record, alone in a chunk
inline constexpr std::uint64_t chunk_fill_limit = 1'048'575;      // a chunk takes more records up to this
inline constexpr std::size_t chunk_count_limit = 2048;
inline constexpr std::size_t kept_state_files = 8;

// `<sync root>/generations/<generation>/devices/<device>/states`.
std::filesystem::path states_folder(const std::filesystem::path& sync_root, std::string_view generation,
                                    std::string_view device_id);

// "state-" + 20 digits + "-" + 64 lower-case hex digits + ".json", nothing else: a cloud
// client's "(1)" copy or a partial download under another name is never taken.
bool is_state_file_name(std::string_view name);
std::string state_file_name(std::uint64_t sequence, std::string_view hash);

// The state file, checked for place, size, digest, identity and complete chunks, with the
// records of its chunks appended. Reads only.
StateFile verify_state_file(const std::filesystem::path& path);
// The same checks, with the records handed to `take` as they are read (the inline ones, then
// chunk by chunk) instead of kept: a caller that only compares or checks holds one chunk.
// With RecordParts::identity the records of chunks carry no row and stamps.
StateFile verify_state_file(const std::filesystem::path& path,
                            const std::function<void(std::vector<RecordState>&&)>& take,
                            RecordParts parts = RecordParts::whole);
// The same, except that chunks named in `trusted` (bytes this device has just made itself)
// are checked by size and digest alone and not read as records.
StateFile verify_state_file(const std::filesystem::path& path, const std::set<std::string>& trusted,
                            const std::function<void(std::vector<RecordState>&&)>& take,
                            RecordParts parts = RecordParts::whole);

// Keeps the newest 8 own state files and the chunks they list.
void prune_state_files(const std::filesystem::path& states, std::string_view device_id, std::string_view dataset_id,
                       std::string_view generation);

// SyncError(SYNC_FOLDER_UNAVAILABLE) unless the sync root is still a folder.
void require_sync_root(const std::filesystem::path& sync_root);
// Makes `folder` and its missing parents below the sync root; nothing above it, so a root
// that vanished is never made again.
void create_below_sync_root(const std::filesystem::path& sync_root, const std::filesystem::path& folder);

// A device put back from a copy finds its own states folder ahead of its counter: the
// counter goes past the newest sequence there, so no number is published twice. True when
// the newest sequence there was published twice already (by the copy and the original): a
// fresh state past both tells the peers which holds.
bool number_past_own_states(Connection& connection, const std::filesystem::path& states);

// Whether the newest state in the own folder is one this database never wrote, under a
// sequence no other file there has: a copy of the data folder runs elsewhere under this
// device's id. (A sequence there twice is a device put back from a copy, numbered past.)
bool own_folder_holds_a_copys_state(Connection& connection, const std::filesystem::path& states,
                                    std::string_view device_id);

// The sequence counter as it stands.
std::int64_t current_next_seq(Connection& connection);

}  // namespace qalo
