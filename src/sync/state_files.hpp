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

// What the last export left settled: the own newest state file as proved then, and the
// sequence counter right after. Every change an export or import could act on (a captured
// edit, a fold, a merge, a resolution) takes a sequence number, so while the counter stands
// there, the schema is the same and the file and its chunks are as they were (size, inode,
// modification and change times), the rows and the file agree without folding or reading.
struct ExportMark {
    std::string device_id, dataset_id, generation;
    std::filesystem::path file;
    std::vector<std::string> chunks;
    std::string fingerprint;      // the file's and its chunks' stamps
    std::int64_t schema_version = 0;
    std::int64_t next_seq = 0;  // 0: nothing settled

    bool settled_for(std::string_view device, std::string_view dataset, std::string_view generation_id,
                     std::int64_t counter) const;
};

// The mark kept in the database, so the first run after a start is as short as the others;
// an unreadable one reads as nothing settled.
ExportMark load_export_mark(Connection& connection);
void save_export_mark(Connection& connection, const ExportMark& mark);

// Folds and publishes this device's full state unless its newest file already holds it;
// returns the path of the file that now represents the device. With a mark, a settled one
// spares the fold and the comparison, and the mark is brought up to date: settled after a
// fold that changed nothing, cleared otherwise.
std::filesystem::path export_state_file(Connection& connection, const SyncEnvironment& env,
                                        const std::filesystem::path& sync_root, std::string_view device_id,
                                        std::string_view dataset_id, std::string_view generation,
                                        ExportMark* mark = nullptr);

// The sequence counter as it stands.
std::int64_t current_next_seq(Connection& connection);

}  // namespace qalo
