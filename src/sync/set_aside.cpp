/*
 * Remembers peer files that could not be imported, as a JSON list in one app setting, and tells
 * later imports which of them still look the same on disk. The constructor fills loaded_; during
 * the import, unchanged and note fill kept_ and forget removes from it; save then stores kept_
 * alone. An entry that was loaded but not asked about through unchanged is therefore gone after
 * the next save.
 */
#include "sync/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include "util/json.hpp"

#include "db/connection.hpp"
#include "db/settings.hpp"
#include "sync/formats.hpp"
#include "sync/state_files.hpp"
#include "sync/state_io.hpp"
#include "sync/sync_error.hpp"
#include "util/json_reader.hpp"

namespace qalo {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view memory_setting = "sync_set_aside";

// lstat describes a symbolic link itself, not its target. A missing file gives "-;", so its later
// arrival changes the fingerprint too.
std::string stat_text(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "-;";
    return fmt::format("{}:{}:{}:{}.{}:{}.{};", info.st_mode, info.st_size, info.st_ino, info.st_mtim.tv_sec,
                       info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
}

// The file, its chunks folder (an arriving chunk changes it) and every chunk it lists.
std::string fingerprint_of(const fs::path& path, const std::vector<std::string>& chunks) {
    std::string out = stat_text(path) + stat_text(path.parent_path() / "chunks");
    // Rewriting a chunk in place leaves the folder's own times alone, hence one stat for each
    // listed chunk.
    for (const auto& chunk : chunks) out += stat_text(path.parent_path() / "chunks" / (chunk + ".json"));
    return out;
}

}  // namespace

SetAsideMemory::SetAsideMemory(Connection& connection) : connection_(connection) {
    try {
        loaded_text_ = get_app_setting(connection, memory_setting).value_or("");
        if (loaded_text_.empty()) return;
        for (const Json& item : parse_outside_json(loaded_text_)) {
            Entry entry;
            entry.file = {item.at("device_id").get<std::string>(), item.at("file").get<std::string>(),
                          item.at("reason").get<std::string>()};
            entry.chunks = item.at("chunks").get<std::vector<std::string>>();
            entry.fingerprint = item.at("fingerprint").get<std::string>();
            entry.after_merge = item.at("after_merge").get<bool>();
            entry.applied = item.at("applied").get<std::int64_t>();
            loaded_[item.at("change_id").get<std::string>()] = std::move(entry);
        }
    } catch (const std::exception&) {
        // Entries parsed before the bad one are dropped as well. Text already read stays in
        // loaded_text_, so the next save sees a difference and replaces it.
        loaded_.clear();  // an unreadable memory only costs a retry
    }
}

std::int64_t SetAsideMemory::applied_count() {
    if (applied_ < 0) {
        applied_ = sync_db(sync_code::db_read,
                           [&] { return connection_.query_int("SELECT count(*) FROM sync_applied").value_or(0); });
    }
    return applied_;
}

const SetAsideFile* SetAsideMemory::unchanged(const fs::path& path, const std::string& change_id) {
    const auto found = loaded_.find(change_id);
    if (found == loaded_.end()) return nullptr;
    const Entry& entry = found->second;
    if (fingerprint_of(path, entry.chunks) != entry.fingerprint) return nullptr;
    // If the merge failed with 12 files applied and 13 are applied now, the file is tried again.
    // Failures before the merge ignore the count.
    if (entry.after_merge && entry.applied != applied_count()) return nullptr;
    // The pointer leads into kept_, whose map nodes do not move; it ends when forget drops that
    // id.
    return &kept_.insert_or_assign(change_id, entry).first->second.file;
}

void SetAsideMemory::note(const fs::path& path, const std::string& change_id, SetAsideFile file, bool after_merge) {
    Entry entry;
    entry.file = std::move(file);
    entry.chunks = listed_chunks(path).value_or(std::vector<std::string>{});
    entry.fingerprint = fingerprint_of(path, entry.chunks);
    entry.after_merge = after_merge;
    entry.applied = -1;  // counted once this import has applied what it will
    kept_[change_id] = std::move(entry);
}

void SetAsideMemory::save() {
    // A count cached during the import is stale by now. If 12 grew to 15, newly noted entries
    // store 15, while carried-over ones keep 12 and are retried next time if their merge had
    // failed.
    applied_ = -1;  // what the import applied counts
    Json items = Json::array();
    for (auto& [change_id, entry] : kept_) {
        if (entry.applied < 0) entry.applied = applied_count();
        items.push_back({{"change_id", change_id},           {"device_id", entry.file.device_id},
                         {"file", entry.file.file},          {"reason", entry.file.reason},
                         {"chunks", entry.chunks},           {"fingerprint", entry.fingerprint},
                         {"after_merge", entry.after_merge}, {"applied", entry.applied}});
    }
    const std::string text = kept_.empty() ? std::string() : items.dump();
    if (text == loaded_text_) return;
    sync_db(sync_code::db_write, [&] { set_app_setting(connection_, memory_setting, text); });
    // Updated only after the write, so a write that throws is attempted again by the next save.
    loaded_text_ = text;
}

}  // namespace qalo
