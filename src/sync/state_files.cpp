/*
 * Checks, names, numbers and prunes the state files that devices exchange through the sync folder.
 * Verification runs through path and size, digest against the file name, parsing, identity against
 * the folder, then the listed chunks in order, with records leaving through a callback. Pruning
 * verifies a device's own files the same way before it deletes, and the numbering functions
 * compare the newest file name with the database. They rely on list_state_files sorting by name,
 * which the zero-padded sequence makes a numeric order.
 */
#include "sync/state_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "sync/chunk_reader.hpp"
#include "sync/state_io.hpp"
#include "sync/sync_error.hpp"
#include "util/hash.hpp"
#include "util/json_reader.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace fs = std::filesystem;
namespace {

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_any_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}
// One chunk file, its bytes checked against its name; parsed unless its bytes are trusted.
ReadChunk read_state_chunk(const fs::path& chunk_path, const std::string& chunk, bool trusted, RecordParts parts) {
    check_path(chunk_path);
    // A state file can arrive before its chunks, so a failed open is reported as pending rather
    // than as a read error.
    const std::string chunk_text = read_capped(chunk_path, state_file_limit, sync_code::chunk_pending,
                                               "部分同步分片尚未到达，请等待云盘完成后重试；本机数据未被此包改写");
    ReadChunk read;
    read.size = chunk_text.size();
    // An oversized file comes back one byte past the limit, so the size test catches it and skips
    // the hash. A mismatch is returned, not thrown; verify_state_file throws when it reaches this
    // chunk in order.
    read.integral = chunk_text.size() <= state_file_limit && sha256_hex(chunk_text) == chunk;
    if (!read.integral || trusted) return read;
    try {
        read.records = read_chunk(chunk_text, parts);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::state_invalid, "同步分片内容无效");
    }
    read.parsed = true;
    return read;
}

}  // namespace

std::int64_t current_next_seq(Connection& connection) {
    return sync_db(sync_code::db_read, [&] {
        return connection.query_int("SELECT next_seq FROM sync_local_state WHERE id=1").value_or(0);
    });
}

// lstat does not follow links, so a root replaced by a symbolic link to a folder is refused too.
void require_sync_root(const fs::path& sync_root) {
    struct stat info {};
    if (::lstat(sync_root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw_sync(sync_code::folder_unavailable, "同步目录当前不可用或尚未完整到达");
    }
}

// For root /s and folder /s/a/b this makes /s/a, then /s/a/b. create_directory makes one level and
// accepts an existing directory, so if the root vanishes after the check, the first step fails
// instead of rebuilding it.
void create_below_sync_root(const fs::path& sync_root, const fs::path& folder) {
    require_sync_root(sync_root);
    fs::path made = sync_root;
    for (const auto& part : folder.lexically_relative(sync_root)) {
        made /= part;
        std::error_code ec;
        fs::create_directory(made, ec);
        if (ec) throw SyncError(sync_code::directory_write, os_error_text(ec));
    }
}

bool number_past_own_states(Connection& connection, const fs::path& states) {
    std::error_code ec;
    if (!fs::is_directory(states, ec)) return false;
    const auto files = list_state_files(states);
    if (files.empty()) return false;
    const auto sequence_of = [](const fs::path& file) { return file.filename().string().substr(6, 20); };
    const auto newest = static_cast<std::int64_t>(std::stoull(sequence_of(files.back())));
    // The condition lets the counter move only forward: with newest 41, a next_seq of 12 becomes
    // 42, while 42 or more stays.
    sync_db(sync_code::db_write, [&] {
        connection.execute("UPDATE sync_local_state SET next_seq=?1 WHERE id=1 AND next_seq<=?2", newest + 1, newest);
    });
    // Sorting puts equal sequences side by side, so comparing the last two names is enough.
    return files.size() >= 2 && sequence_of(files[files.size() - 2]) == sequence_of(files.back());
}

bool own_folder_holds_a_copys_state(Connection& connection, const fs::path& states, std::string_view device_id) {
    std::error_code ec;
    if (!fs::is_directory(states, ec)) return false;
    const auto files = list_state_files(states);
    if (files.empty()) return false;
    const std::string newest = files.back().filename().string();
    const auto sequence_of = [](const fs::path& file) { return file.filename().string().substr(6, 20); };
    if (files.size() >= 2 && sequence_of(files[files.size() - 2]) == sequence_of(files.back())) return false;
    // Checkpoint ids hold the sequence unpadded, so stoull turns the 20 digits of 41 back into 41.
    // The hash starts at 27, after "state-", the digits and a dash.
    const std::string id = fmt::format("{}:{}:{}", device_id, std::stoull(newest.substr(6, 20)), newest.substr(27, 64));
    return sync_db(sync_code::db_read, [&] {
        return connection.query_int("SELECT EXISTS(SELECT 1 FROM sync_checkpoints WHERE id=?1)", id) == 0;
    });
}

fs::path states_folder(const fs::path& sync_root, std::string_view generation, std::string_view device_id) {
    return sync_root / "generations" / std::string(generation) / "devices" / std::string(device_id) / "states";
}

bool is_state_file_name(std::string_view name) {
    // 96 is 6 for "state-", 20 digits, a dash, 64 hex digits and 5 for ".json". The size test
    // comes first, which keeps the fixed offsets in range.
    if (name.size() != 96 || !name.starts_with("state-") || !name.ends_with(".json") || name[26] != '-') return false;
    const auto digits = name.substr(6, 20);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return is_lower_hex(name.substr(27, 64));
}

std::string state_file_name(std::uint64_t sequence, std::string_view hash) {
    return fmt::format("state-{:020}-{}.json", sequence, hash);
}

StateFile verify_state_file(const fs::path& path) {
    std::vector<RecordState> records;
    StateFile state = verify_state_file(path, [&](std::vector<RecordState>&& some) {
        if (records.empty()) {
            records = std::move(some);
        } else {
            std::move(some.begin(), some.end(), std::back_inserter(records));
        }
    });
    state.records = std::move(records);
    return state;
}

StateFile verify_state_file(const fs::path& path, const std::function<void(std::vector<RecordState>&&)>& take,
                            RecordParts parts) {
    return verify_state_file(path, {}, take, parts);
}

StateFile verify_state_file(const fs::path& path, const std::set<std::string>& trusted,
                            const std::function<void(std::vector<RecordState>&&)>& take, RecordParts parts) {
    check_path(path);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw SyncError(sync_code::state_read, os_error_text(errno));
    // Refused before opening: opening a named pipe for reading could block, and an oversized file
    // need not be read at all.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > state_file_limit) {
        throw_sync(sync_code::state_too_large, "同步文件类型或大小不符合限制");
    }
    const std::string bytes = read_capped(path, state_file_limit, sync_code::state_read);
    // The file may have grown since lstat, so the bytes actually read are measured again.
    if (bytes.size() > state_file_limit) throw_sync(sync_code::state_too_large, "同步文件超出限制");

    constexpr std::string_view integrity = "同步文件校验失败，请等待云盘下载完整后重试；本机数据未被此文件改写";
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name) || !name.starts_with("state-")) throw_sync(sync_code::state_integrity, integrity);
    // Searching from 6 skips the dash inside "state-". The number of digits is not checked here;
    // the exact prefix comparison further down settles it.
    const auto dash = name.find('-', 6);
    if (dash == std::string::npos || name.size() - dash - 1 < 64) throw_sync(sync_code::state_integrity, integrity);
    if (name.substr(dash + 1, 64) != sha256_hex(bytes)) throw_sync(sync_code::state_integrity, integrity);

    StateFile state;
    try {
        state = read_state_file(bytes);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::state_invalid, "同步文件结构无效");
    }
    // Two steps up from the file, past "states", is the folder named after the device. A file
    // copied into another device's folder fails here even though its digest matches.
    const fs::path device_folder = path.parent_path().parent_path();
    if (device_folder.filename().string() != state.device_id ||
        !name.starts_with(fmt::format("state-{:020}-", state.sequence))) {
        throw_sync(sync_code::state_identity, "同步文件身份与位置不一致");
    }
    if (state.chunks.empty()) {
        take(std::move(state.records));
        // A moved-from vector has no guaranteed content, and callers of this form get records
        // through `take` alone.
        state.records.clear();
        return state;
    }

    if (state.format_version != 2 || !state.records.empty() || state.chunks.size() > chunk_count_limit) {
        throw_sync(sync_code::state_invalid, "同步分片清单无效");
    }
    std::set<std::string> distinct;
    for (const auto& chunk : state.chunks) {
        // These ids become file names below, and hex digits alone keep separators and ".." out of
        // the path.
        if (chunk.size() != 64 || !is_any_hex(chunk) || !distinct.insert(chunk).second) {
            throw_sync(sync_code::state_invalid, "同步分片标识无效");
        }
    }
    const fs::path chunks_folder = path.parent_path() / "chunks";
    ChunkReader reader(state.chunks, [&](const std::string& chunk) {
        return read_state_chunk(chunks_folder / (chunk + ".json"), chunk, trusted.contains(chunk), parts);
    });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < state.chunks.size(); ++i) {
        ReadChunk read = reader.take(i);
        total += read.size;
        // Trusted chunks count towards the total too. Sixteen chunks of 8388608 bytes reach the
        // limit exactly, and one byte more fails. Earlier batches have already gone to `take` by
        // then, so a caller must discard what it gathered when this throws.
        if (!read.integral || total > state_total_limit) throw_sync(sync_code::state_integrity, sync_text::chunk_integrity);
        if (read.parsed) take(std::move(read.records));
        reader.spent(i, std::move(read.records));
    }
    return state;
}

void prune_state_files(const fs::path& states, std::string_view device_id, std::string_view dataset_id,
                       std::string_view generation) {
    check_path(states);
    const auto files = list_state_files(states);
    if (files.size() <= kept_state_files) return;
    std::vector<StateFile> verified;
    for (const auto& file : files) {
        // Every file is verified before the first removal, so a damaged file or a foreign identity
        // leaves the folder untouched. The records are dropped because only the chunk lists matter
        // here.
        StateFile state = verify_state_file(file, [](std::vector<RecordState>&&) {}, RecordParts::identity);
        if (state.dataset_id != dataset_id || state.generation != generation || state.device_id != device_id) return;
        verified.push_back(std::move(state));
    }
    const std::size_t old_count = files.size() - kept_state_files;
    std::set<std::string> kept_chunks;
    // States can share chunks. With ten files the first two are old, and a chunk listed by both
    // the first and the ninth stays.
    for (std::size_t i = old_count; i < files.size(); ++i) kept_chunks.insert(verified[i].chunks.begin(), verified[i].chunks.end());
    std::set<std::string> dropped_chunks;
    for (std::size_t i = 0; i < old_count; ++i) {
        for (const auto& chunk : verified[i].chunks) {
            if (!kept_chunks.contains(chunk)) dropped_chunks.insert(chunk);
        }
    }
    // State files go before their chunks, so an interruption does not leave an old state listing
    // chunks that this call removed.
    for (std::size_t i = 0; i < old_count; ++i) {
        std::error_code ec;
        fs::remove(files[i], ec);
        if (ec) throw SyncError(sync_code::retention_pending, "新检查点已保存，旧文件待清理：" + os_error_text(ec));
    }
    for (const auto& chunk : dropped_chunks) {
        const fs::path chunk_path = states / "chunks" / (chunk + ".json");
        check_path(chunk_path);
        struct stat info {};
        if (::lstat(chunk_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        std::error_code ec;
        fs::remove(chunk_path, ec);
        if (ec) throw SyncError(sync_code::retention_pending, "未引用的同步分片待清理：" + os_error_text(ec));
    }
}

}  // namespace qalo
