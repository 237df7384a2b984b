/*
 * Stages a backup for restoring and records the user's confirmation; the live data is not replaced
 * here. prepare_restore_preview copies and unpacks the archive into a work directory named after a
 * new UUID and returns that UUID as the token. confirm_restore hashes the staged files again and
 * writes the pending journal, and relaunch_for_restore starts a successor process once that
 * journal exists. discard_restore_preview and cancel_pending_restore withdraw the two stages. What
 * passes between these calls lies on disk, and those that change it hold the backup_busy lock
 * throughout, apart from the relaunch, which only looks for the journal.
 */
#include "backup/restore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/restore_files.hpp"
#include "backup/settings.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/migrations.hpp"
#include "util/ids.hpp"
#include "util/json_reader.hpp"
#include "util/os_error.hpp"
#include "util/spawn.hpp"
#include "util/utf8.hpp"

namespace qalo::backup {
namespace {

namespace fs = std::filesystem;

// This is 101 GiB, one GiB above max_total_bytes, the bound declared for the total size.
constexpr std::uint64_t kMaxArchiveBytes = 108'447'924'224;
const char* const kBadToken = "恢复标识已失效";
// An archive's listed content may be at most this many times its size once it holds
// more than a little: deflate of real data comes nowhere near it.
constexpr std::uint64_t kMaxExpansion = 200;
constexpr std::uint64_t kExpansionFree = 64ull << 20;

// The listed content, its compressed copy and a margin must fit on the data volume
// before anything is written there.
void check_room_for(const fs::path& data_dir, const Manifest& manifest, std::uint64_t archive_bytes) {
    std::uint64_t listed = 0;
    for (const Entry& file : manifest.files) listed += file.bytes;
    // The max avoids a division by zero for an empty archive. A 1 MiB archive listing 300 MiB has
    // a ratio of 300 and is refused; one listing 50 MiB passes, being under the 64 MiB allowance.
    if (listed > kExpansionFree && listed / std::max<std::uint64_t>(archive_bytes, 1) >= kMaxExpansion) {
        throw BackupError("备份包解压后的大小与压缩包不相称，已拒绝恢复");
    }
    struct statvfs volume {};
    if (::statvfs(data_dir.c_str(), &volume) != 0) fail_operation(os_error_text(errno));
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so space
    // reserved for root is not promised to the restore.
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    // The margin is a tenth of the content plus 64 MiB: 1000 MiB listed in a 400 MiB archive needs
    // 1000 + 400 + 100 + 64 = 1564 MiB.
    const std::uint64_t needed = listed + archive_bytes + listed / 10 + (64ull << 20);
    if (needed > free_bytes) {
        throw BackupError(fmt::format("数据目录所在磁盘空间不足：恢复约需 {} MB，可用 {} MB", needed >> 20,
                                      free_bytes >> 20));
    }
}

// The arguments this process was started with, after the program name.
std::vector<std::string> own_flags() {
    std::vector<std::string> flags;
    std::string all;
    try {
        all = read_restore_file("/proc/self/cmdline");
    } catch (const BackupError&) {
        return flags;
    }
    // Arguments in cmdline each end with a NUL, and the first is the program name. For
    // "qalo\0--headless\0" start is 4 and end is 15, which yields the 10 characters of
    // "--headless"; start then becomes 15, and 16 is not below the size of 16, so the loop stops.
    for (std::size_t start = all.find('\0'); start != std::string::npos && start + 1 < all.size();) {
        const std::size_t end = all.find('\0', start + 1);
        flags.push_back(all.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
        start = end;
    }
    return flags;
}

// The entries that can be made again from a backup. "previous" must stay off this list, because
// remove_staged_copies deletes whatever is named here.
bool is_staged_copy(const std::string& name) {
    return name == "incoming" || name == "source.qalobackup" || is_attempt_staging(name);
}

// The token a refused or set-aside restore left in its note, when it names one.
std::optional<std::string> noted_token(const fs::path& data_dir, bool& blocked) {
    try {
        const Json note = parse_outside_json(read_restore_file(restore_failure_path(data_dir)));
        if (!note.is_object()) return std::nullopt;
        // Set before the token is looked at, so a note without a usable token can still forbid a
        // cancellation.
        blocked = note.value("blocked", false);
        if (note.contains("token") && note["token"].is_string()) return canonical_uuid(note["token"].get<std::string>());
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

// lstat does not follow links, so a dangling symbolic link still counts as present.
bool entry_present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string read_restore_file(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) fail_operation(os_error_text(errno));
    std::string bytes;
    char chunk[4096];
    // Reads until nothing more comes instead of asking for the size first, because files under
    // /proc, such as the cmdline read by own_flags, report a size of 0.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
    std::fclose(file);
    return bytes;
}

void remove_all_or_fail(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) fail_operation(os_error_text(ec));
}

// The caller supplies the refusal text as `changed`, so the message fits the stage at which the
// mismatch was noticed.
void check_staged(const fs::path& incoming, const Manifest& manifest, const char* changed) {
    for (const Entry& file : manifest.files) {
        const FileDigest digest = hash_backup_file(incoming / file.name);
        if (digest.bytes != file.bytes || digest.sha256 != file.sha256) throw BackupError(changed);
    }
}

bool is_attempt_staging(std::string_view name) {
    return name.starts_with("ready-") && canonical_uuid(name.substr(6));
}

// Errs towards keeping: a "previous" directory that cannot be listed counts as holding data. A
// symbolic link of that name is not taken for a directory.
bool holds_previous_data(const fs::path& work) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(work / "previous", ec))) return false;
    return !fs::is_empty(work / "previous", ec) || ec;
}

// Names are collected before anything is deleted, so the iterator never walks a directory that is
// being changed, and a listing error leaves all of it in place.
void remove_staged_copies(const fs::path& work) {
    std::error_code ec;
    std::vector<fs::path> doomed;
    bool keeps_other = false;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        if (is_staged_copy(entry.path().filename().string())) {
            doomed.push_back(entry.path());
        } else {
            keeps_other = true;
        }
    }
    if (ec) fail_operation(os_error_text(ec));
    for (const fs::path& path : doomed) {
        refuse_reparse_points(path);
        remove_all_or_fail(path);
    }
    // rmdir removes only an empty directory, so an entry that appeared in the meantime survives;
    // its result is not needed.
    if (!keeps_other && !holds_previous_data(work)) ::rmdir(work.c_str());
}

fs::path rejected_journal_path(const fs::path& data_dir) { return data_dir / "restore-pending.rejected.json"; }

fs::path restore_failure_path(const fs::path& data_dir) { return data_dir / "restore-failed.json"; }

// The key names must match kKeys in parse_journal, which would otherwise report the journal as
// damaged.
Json journal_json(const Journal& journal) {
    return Json{{"token", journal.token}, {"phase", journal.phase}, {"originals", journal.originals}};
}

// Every way of being unreadable ends in the same refusal. The value of phase is not checked here;
// cancel_pending_restore, for one, compares it itself.
Journal parse_journal(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kKeys{"token", "phase", "originals"};
    if (text.starts_with("\xEF\xBB\xBF")) throw BackupError("恢复日志损坏，已停止初始化以保护现有数据");
    try {
        const JsonDocument document = read_outside_json(text, {.repeated_keys = RepeatedKeys::refuse});
        if (!document.root().is_object()) throw JsonReadError("not an object");
        const auto f = RecordReader{&document, RecordMode::strict}.fields(document.root(), kKeys);
        return {json_text(f[0], "token"), json_text(f[1], "phase"), json_texts(f[2], "originals")};
    } catch (const JsonReadError&) {
        throw BackupError("恢复日志损坏，已停止初始化以保护现有数据");
    } catch (const nlohmann::json::exception&) {
        throw BackupError("恢复日志损坏，已停止初始化以保护现有数据");
    }
}

// Accepts 32 plain hex digits or the 36-character hyphenated form, the latter also in braces (38
// characters), each with or without "urn:uuid:" in front. The result is lower-case and hyphenated,
// so different spellings of one UUID compare equal and name the same directory.
std::optional<std::string> canonical_uuid(std::string_view text) {
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // Hyphens must stand at 8, 13, 18 and 23 and nowhere else; a missing or a surplus one
            // fails this comparison.
            if (dash != (text[i] == '-')) return std::nullopt;
            if (!dash) hex += text[i];
        }
    } else if (text.size() == 32) {
        hex = text;
    } else {
        return std::nullopt;
    }
    for (char& c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Exactly 32 digits are left at this point, cut into groups of 8, 4, 4, 4 and 12.
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

// The token comes from the caller and becomes part of a path, so it is reduced to a UUID first: no
// separator or ".." can get into the name. The directory need not exist yet.
fs::path restore_work_dir(const fs::path& data_dir, std::string_view token) {
    const std::optional<std::string> uuid = canonical_uuid(token);
    if (!uuid) throw BackupError(kBadToken);
    const fs::path work = data_dir / (".restore-" + *uuid);
    refuse_reparse_points(work);
    return work;
}

// Builds the schema this version should have by running the built-in migrations in memory, then
// requires each archived object to match one there in type, name and SQL text.
void check_backup_schema(const fs::path& database, std::int64_t version) {
    using Row = std::tuple<std::string, std::string, std::string>;  // type, name, sql
    const auto objects = [](Connection& db) {
        std::map<std::string, Row> rows;
        Statement query = db.query(
            "SELECT type,name,coalesce(sql,'') FROM sqlite_master "
            "WHERE type IN ('table','index','trigger','view') AND name NOT LIKE 'sqlite_%'");
        while (query.step()) rows.emplace(query.get_text(1), Row{query.get_text(0), query.get_text(1), query.get_text(2)});
        return rows;
    };
    try {
        Connection expected = Connection::open_raw(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
        const auto migrations = builtin_migrations();
        // Relies on the migrations being in ascending order: with versions 1, 2, 3, 4 and a backup
        // of version 3, count ends at 3 and the fourth is not run.
        std::size_t count = 0;
        while (count < migrations.size() && migrations[count].version <= version) ++count;
        run_migrations(expected, migrations.first(count));
        Connection archived = Connection::open_raw(database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        // Set before the schema is read, so that SQL stored in it cannot call functions that are
        // not marked as innocuous.
        archived.execute_batch("PRAGMA trusted_schema=OFF");
        const auto want = objects(expected);
        for (const auto& [name, row] : objects(archived)) {
            const auto it = want.find(name);
            // A trigger or view of its own would run inside our program once restored.
            if (it == want.end() || it->second != row) {
                throw BackupError(fmt::format("备份数据库结构与版本 {} 不符，已拒绝恢复：{}", version, name));
            }
        }
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
}

// The refusals that need no copying come first, so an unsuitable archive is turned away before a
// work directory exists. The returned token is what the confirm and discard calls expect.
std::string prepare_restore_preview(const fs::path& data_dir, const fs::path& archive) {
    BusyLock::Hold hold = backup_busy().take(busy_text);
    const Manifest listed = read_backup_manifest(archive);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(archive, ec);
    if (ec) fail_operation(os_error_text(ec));
    if (size > kMaxArchiveBytes) throw BackupError("备份包超过恢复上限");
    if (entry_present(restore_pending_path(data_dir))) throw BackupError("已有待执行恢复，请先重新启动应用");
    check_room_for(data_dir, listed, size);
    // A stored archive of anything but a database would otherwise be copied whole first.
    check_archived_database_header(archive, listed);
    const std::string token = new_uuid_v4();
    const fs::path work = restore_work_dir(data_dir, token);
    if (::mkdir(work.c_str(), 0700) != 0) fail_operation(os_error_text(errno));
    try {
        // Extraction works on the private copy, not the user's file, so a later change to the
        // original has no effect, and confirm_restore can read the manifest again from the same
        // copy.
        copy_file_synced(archive, work / "source.qalobackup");
        extract_backup_archive(work / "source.qalobackup", work / "incoming", Extraction::kept,
                               [](const fs::path& database, const Manifest& manifest) {
                                   check_backup_schema(database, manifest.schema);
                               });
    } catch (...) {
        // Cleanup errors are swallowed so that the exception which stopped the preview is the one
        // the caller sees.
        std::error_code ignored;
        fs::remove_all(work, ignored);
        throw;
    }
    // Earlier previews that were never confirmed would otherwise pile up; a work directory
    // holding data moved aside by a restore keeps that.
    for_each_restore_work_dir(data_dir, [&](const fs::path& other) {
        // Without this test the sweep would delete the preview just staged.
        if (other == work) return;
        try {
            remove_staged_copies(other);
        } catch (const BackupError&) {
        }
    });
    return token;
}

void confirm_restore(const fs::path& data_dir, const std::string& token, std::string_view phrase) {
    BusyLock::Hold hold = backup_busy().take(busy_text);
    if (trim_white_space(phrase) != "恢复备份") throw BackupError("请输入“恢复备份”以确认替换工作台数据");
    if (entry_present(restore_pending_path(data_dir))) throw BackupError("已有待执行恢复");
    const fs::path work = restore_work_dir(data_dir, token);
    const Manifest manifest = read_backup_manifest(work / "source.qalobackup");
    // The preview verified the database; the same digests mean the same bytes.
    check_staged(work / "incoming", manifest, "恢复预览之后文件发生变化，请重新选择备份");
    // Written last, after every check, because the presence of this file is what makes the restore
    // pending for the other functions. No originals are recorded at this stage.
    write_json_atomic(restore_pending_path(data_dir), journal_json(Journal{token, "prepared", {}}));
}

void discard_restore_preview(const fs::path& data_dir, const std::string& token) {
    // Under the lock, so a confirmation hashing this directory never sees it vanish.
    BusyLock::Hold hold = backup_busy().take(busy_text);
    // Once the journal exists, its staged files are needed by the restore; withdrawing it is the
    // task of cancel_pending_restore, which removes the journal first.
    if (entry_present(restore_pending_path(data_dir))) throw BackupError("已确认的恢复不能作为临时文件删除");
    const fs::path work = restore_work_dir(data_dir, token);
    // Discarding a preview that is already gone succeeds quietly, so the call can be repeated.
    if (!entry_present(work)) return;
    // The data a restore moved aside stays; its staged copies go.
    if (entry_present(work / "previous")) {
        remove_staged_copies(work);
        return;
    }
    remove_all_or_fail(work);
}

// Clears a restore that is pending, rejected or noted as failed, as long as no data has been
// replaced. Any one of the three files is enough to have something to cancel.
void cancel_pending_restore(const fs::path& data_dir) {
    BusyLock::Hold hold = backup_busy().take(busy_text);
    const bool pending = entry_present(restore_pending_path(data_dir));
    const bool rejected = entry_present(rejected_journal_path(data_dir));
    bool blocked = false;
    std::optional<std::string> token = noted_token(data_dir, blocked);
    if (!pending && !rejected && !entry_present(restore_failure_path(data_dir))) throw BackupError("没有待执行恢复");
    if (blocked) throw BackupError("恢复已开始替换数据，不能取消");
    if (pending) {
        const Journal journal = parse_journal(read_restore_file(restore_pending_path(data_dir)));
        // Any phase but "prepared" means the replacement has begun, and deleting the journal then
        // would lose the record of it.
        if (journal.phase != "prepared") throw BackupError("恢复已开始替换数据，不能取消");
        // This replaces the token from the note. If the journal's token is no UUID, it becomes
        // empty and the sweep below covers every work directory.
        token = canonical_uuid(journal.token);
        // The journal goes before the staged copies: a failure after this point leaves only stray
        // files, never a pending restore whose data is missing.
        if (::unlink(restore_pending_path(data_dir).c_str()) != 0) fail_operation(os_error_text(errno));
    }
    // The withdrawn restore's staged copies; without a token to go by (a damaged journal),
    // those of every work directory, as a new preview would sweep them.
    for_each_restore_work_dir(data_dir, [&](const fs::path& work) {
        if (token && work.filename().string() != ".restore-" + *token) return;
        try {
            remove_staged_copies(work);
        } catch (const BackupError&) {
        }
    });
    std::error_code ignored;
    fs::remove(rejected_journal_path(data_dir), ignored);
    fs::remove(restore_failure_path(data_dir), ignored);
}

void relaunch_for_restore(const fs::path& data_dir) {
    if (!entry_present(restore_pending_path(data_dir))) throw BackupError("没有待执行恢复");
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw BackupError("无法定位当前应用");
    // The successor must not inherit the instance lock, the listening socket or any
    // other descriptor of ours, whoever opened it.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        // Entries here are named by descriptor number. 0, 1 and 2 are left alone because the
        // successor shares our output. The flag takes effect only at exec, so the descriptors stay
        // usable in this process if the start fails.
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    std::vector<std::string> argv{program.string(), fmt::format("--restore-wait-pid={}", ::getpid())};
    // A headless instance comes back headless: its launch link is then the way in.
    for (const std::string& flag : own_flags()) {
        // Only these two are passed on; other arguments, such as a wait-pid left from an earlier
        // relaunch, must not be repeated.
        if (flag == "--headless" || flag == "--background") argv.push_back(flag);
    }
    pid_t pid = 0;
    // Our output is the successor's: its launch link and restore lines go where ours went.
    const SpawnOptions options{.new_session = true, .quiet = false};
    if (spawn_clean(program.string(), argv, options, pid) != 0) {
        throw BackupError("无法重新启动，恢复仍保留在下一次启动时执行");
    }
}

}  // namespace qalo::backup
