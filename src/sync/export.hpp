#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qalo {

class Connection;
struct SyncEnvironment;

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
// spares the fold and the comparison, and the mark is brought up to date: settled once the
// state is written or proved unchanged, cleared when the export fails.
// A newest own file found damaged is removed, the state published afresh, and
// `own_file_notice` says so.
std::filesystem::path export_state_file(Connection& connection, const SyncEnvironment& env,
                                        const std::filesystem::path& sync_root, std::string_view device_id,
                                        std::string_view dataset_id, std::string_view generation,
                                        ExportMark* mark = nullptr, std::string* own_file_notice = nullptr);

// The bytes of this device's full state as an export would write it, without folding
// anything: a bound from one pass over each synced table, and near the cap (above
// `env.state_limit`) a closer figure that reads the stored versions as well.
std::uint64_t estimate_state_bytes(Connection& connection, const SyncEnvironment& env, std::string_view device_id);
// Refuses (SYNC_STATE_TOO_LARGE) when that bound passes what a state may hold, before
// anything is folded or written: the versions would only fill the database.
void refuse_state_beyond_limit(Connection& connection, const SyncEnvironment& env, std::string_view device_id);

}  // namespace qalo
