// The start-up half of a restore: the swap of a confirmed restore before the database
// opens, its rollback, the finishing writes and the clean-up of staged copies.
#include "backup/restore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/provider_store.hpp"
#include "backup/restore_files.hpp"
#include "backup/settings.hpp"
#include "backup/writer.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "util/ids.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace qalo::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCouldNotMove = "未能移动恢复涉及的";
const char* const kStagedChanged = "待恢复资料发生变化，已保留现有数据";

constexpr std::array<std::string_view, 4> kItems{"qalo-desktop.db", "qalo-desktop.db-wal", "qalo-desktop.db-shm",
                                                 "attachments"};

// The user reads which item could not be moved; the paths and the system's reason go to the log.
void move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        log_line(fmt::format("[restore] rename {} -> {}: {}", from.string(), to.string(), os_error_text(errno)));
        throw BackupError(fmt::format("备份操作失败：{} {}", kCouldNotMove, from.filename().string()));
    }
}

void sync_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_operation(os_error_text(errno));
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) fail_operation(os_error_text(error));
}

Json read_json_value(const fs::path& path) {
    try {
        return parse_outside_json(read_restore_file(path));
    } catch (const JsonReadError& error) {
        fail_operation(error.what());
    }
}

void write_journal(const fs::path& data_dir, const Journal& journal) {
    write_json_atomic(restore_pending_path(data_dir), journal_json(journal));
}

fs::path last_restore_path(const fs::path& data_dir) { return data_dir / "last-restore.json"; }
fs::path cleanup_warning_path(const fs::path& data_dir) { return data_dir / "restore-cleanup-warning.json"; }

// A name under the work directory that nothing holds yet: rename(2) would replace it.
fs::path free_failed_name(const fs::path& work, std::string_view item) {
    fs::path candidate = work / fmt::format("failed-{}", item);
    for (int n = 2; entry_present(candidate); ++n) candidate = work / fmt::format("failed-{}-{}", item, n);
    return candidate;
}

const char* const kPostRestoreScript =
    "PRAGMA foreign_keys=ON;"
    "PRAGMA journal_mode=DELETE;"
    "BEGIN IMMEDIATE;"
    "UPDATE analysis_schedule_state SET enabled=0,daily_enabled=0;"
    "UPDATE report_schedule_state SET weekly_enabled=0,monthly_enabled=0;"
    "DELETE FROM app_settings WHERE key='main_workspace';"
    "INSERT OR REPLACE INTO app_settings(key,value,updated_at) VALUES('restored_data_notice','true',0);"
    "DELETE FROM cache_entries;"
    "DELETE FROM material_import_journal;"
    "UPDATE document_index SET cache_rel_path=NULL,extract_status='pending';"
    "UPDATE ai_jobs SET status='interrupted',error='从备份恢复，未自动重试' WHERE status='running';"
    "UPDATE kol_materials SET status='partial',error='从备份恢复，可重新读取' WHERE status='reading';"
    "COMMIT;";

bool has_table(Connection& db, const char* table) {
    return db.query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", table)
               .value_or(0) != 0;
}

// Endpoint of each provider key account as this device knows it, before the restore.
std::map<std::string, std::string> confirmed_endpoints(const fs::path& current_database) {
    std::map<std::string, std::string> endpoints;
    if (!entry_present(current_database)) return endpoints;
    try {
        Connection db = Connection::open_raw(current_database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        if (!has_table(db, "provider_settings")) return endpoints;
        Statement rows = db.query("SELECT credential_ref,base_url FROM provider_settings WHERE credential_ref IS NOT NULL");
        while (rows.step()) endpoints.emplace(rows.get_text(0), rows.get_text(1));
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
    return endpoints;
}

// Tables the preparation below writes (with the scrub's): the rest of the staged database
// is the bytes the preview checked, proven unchanged as they were copied.
constexpr std::array<const char*, 14> kPreparedTables{
    "weixin_receipts", "weixin_binding",          "analysis_schedule_state", "report_schedule_state",
    "app_settings",    "cache_entries",           "material_import_journal", "document_index",
    "ai_jobs",         "kol_materials",           "sync_local_state",        "sync_pending_edits",
    "sync_outbox",     "provider_settings"};

// The staged database is a byte copy of the verified one under incoming/, which itself
// stays untouched; its size and digest, taken as it is copied, must still be the manifest's.
void stage_restored_database(const fs::path& verified, const fs::path& staged, const Manifest& manifest) {
    const auto listed = std::find_if(manifest.files.begin(), manifest.files.end(),
                                     [](const Entry& file) { return file.name == database_entry; });
    const FileDigest copied = copy_file_hashed(verified, staged);
    if (listed == manifest.files.end() || copied.bytes != listed->bytes || copied.sha256 != listed->sha256) {
        throw BackupError(kStagedChanged);
    }
}

// True when the scrub rewrote the whole file: then nothing of it is the checked bytes.
bool prepare_restored_database(const fs::path& database, const fs::path& current_database) {
    const auto endpoints = confirmed_endpoints(current_database);
    const bool rewritten = scrub_backup_database(database);
    try {
        Connection db = Connection::open_raw(
            database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        db.execute_batch(kPostRestoreScript);
        // The restored data no longer speaks for the dataset it was synced with.
        WriteTransaction identity(db, "BEGIN IMMEDIATE");
        if (has_table(db, "sync_local_state")) {
            db.execute_batch(
                "UPDATE sync_local_state SET dataset_id='',generation='',device_id=lower(hex(randomblob(16)))");
        }
        for (const char* table : {"sync_pending_edits", "sync_outbox"}) {
            if (has_table(db, table)) db.execute_batch(std::string("DELETE FROM ") + table);
        }
        // A key this device holds goes only to the endpoint it was entered for here. A restored
        // connection that names another endpoint (or an account unknown here) points at no key
        // until the user enters one for the endpoint the editor shows.
        if (has_table(db, "provider_settings")) {
            std::vector<std::pair<std::int64_t, std::string>> unconfirmed;
            Statement rows = db.query("SELECT id,credential_ref,base_url FROM provider_settings");
            while (rows.step()) {
                const auto known = rows.is_null(1) ? endpoints.end() : endpoints.find(rows.get_text(1));
                if (known == endpoints.end() || known->second != rows.get_text(2)) {
                    unconfirmed.emplace_back(rows.get_int(0), rows.get_text(1));
                }
            }
            for (const auto& [id, _] : unconfirmed) {
                db.execute("UPDATE provider_settings SET credential_ref=?1 WHERE id=?2", new_credential_ref(), id);
            }
        }
        identity.commit();
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
    sync_file(database);
    return rewritten;
}

// The swapped-in database: the whole of it when the preparation rewrote it, otherwise the
// tables the preparation changed.
void check_swapped_in(const fs::path& database, bool rewritten) {
    try {
        Connection db = Connection::open_raw(database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        std::vector<std::string> checks;
        if (rewritten) checks.emplace_back("PRAGMA integrity_check");
        for (const char* table : kPreparedTables) {
            if (!rewritten && has_table(db, table)) checks.push_back(fmt::format("PRAGMA integrity_check({})", table));
        }
        for (const std::string& check : checks) {
            if (db.query_text(check).value_or("") != "ok") throw BackupError("恢复后数据库校验失败");
        }
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
}

constexpr std::array<std::string_view, 3> kDatabaseGroup{"qalo-desktop.db", "qalo-desktop.db-wal",
                                                         "qalo-desktop.db-shm"};

// Puts the saved items of `group` back. A current item goes aside only when a saved copy
// replaces it or this start brought it in, and the database moves only with its -wal and
// -shm: a WAL left behind by a swap cut short belongs to the saved database and stays for it.
void put_back(const fs::path& data_dir, const fs::path& work, std::span<const std::string_view> group,
              const std::vector<std::string_view>& brought_in) {
    const std::string_view head = group.front();
    const bool saved = entry_present(work / "previous" / head);
    const bool ours = std::find(brought_in.begin(), brought_in.end(), head) != brought_in.end();
    if (!saved && !ours) return;
    if (entry_present(data_dir / head)) {
        for (const std::string_view item : group) {
            if (entry_present(data_dir / item)) move(data_dir / item, free_failed_name(work, item));
        }
    }
    for (const std::string_view item : group) {
        if (!entry_present(work / "previous" / item)) continue;
        if (entry_present(data_dir / item)) throw BackupError("恢复回滚存在冲突，请保留数据目录并联系维护者");
        move(work / "previous" / item, data_dir / item);
    }
}

// `brought_in`: what this start moved into the data directory before the swap failed; a
// start that finds a swap cut short knows only what previous/ holds.
void roll_back_restore(const fs::path& data_dir, const Journal& journal,
                       const std::vector<std::string_view>& brought_in = {}) {
    const fs::path work = restore_work_dir(data_dir, journal.token);
    put_back(data_dir, work, kDatabaseGroup, brought_in);
    put_back(data_dir, work, std::span(kItems).subspan(3), brought_in);
    const bool listed = std::find(journal.originals.begin(), journal.originals.end(), database_entry) !=
                        journal.originals.end();
    if (listed && !entry_present(data_dir / database_entry)) {
        throw BackupError("旧数据库未能恢复，已阻止启动空数据库");
    }
}

// The prepared database from the staging folder and the blobs straight from incoming/.
void install_restored_data(const fs::path& data_dir, const fs::path& work, const fs::path& staging,
                           bool rewritten, Journal& journal, std::vector<std::string_view>& brought_in) {
    for (const std::string& item : journal.originals) move(data_dir / item, work / "previous" / item);
    move(staging / database_entry, data_dir / database_entry);
    brought_in.push_back(database_entry);
    if (entry_present(work / "incoming" / "attachments")) {
        move(work / "incoming" / "attachments", data_dir / "attachments");
        brought_in.push_back(kItems[3]);
    }
    check_swapped_in(data_dir / database_entry, rewritten);
    journal.phase = "completed";
    write_journal(data_dir, journal);
}

void clean_restore_work_dir(const fs::path& data_dir, const std::string& token) {
    const fs::path work = restore_work_dir(data_dir, token);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(work / "previous", ec))) {
        throw BackupError("恢复回滚目录不可用，临时副本暂时保留");
    }
    remove_staged_copies(work);
}

void disconnect_sync(const fs::path& data_dir) {
    std::string directory;
    try {
        const Json old = parse_outside_json(read_restore_file(data_dir / "sync-settings.json"));
        if (old.is_object() && old.contains("directory") && old["directory"].is_string()) {
            directory = old["directory"].get<std::string>();
        }
    } catch (const std::exception&) {
    }
    write_json_atomic(data_dir / "sync-settings.json",
                      Json{{"directory", directory},
                           {"enabled", false},
                           {"interval_minutes", 180},
                           {"device_id", new_uuid_v4()},
                           {"dataset_id", ""},
                           {"generation", ""},
                           {"ai_primary", false}});
    write_json_atomic(data_dir / "sync-state.json",
                      Json{{"last_error", "已恢复备份，请重新检查同步文件夹并确认数据方向"}, {"phase", "disconnected"}});
}

void switch_backups_off(const fs::path& data_dir) {
    if (!entry_present(config_path(data_dir))) return;
    Json settings = read_json_value(config_path(data_dir));
    if (!settings.is_object() && !settings.is_null()) fail_operation("备份设置文件不是 JSON 对象");
    settings["enabled"] = false;
    write_json_atomic(config_path(data_dir), settings);
}

// Settings change only for data that came from a backup: a rollback gives back the data
// the saved backup and sync settings were made for.
void finish(const fs::path& data_dir, const Journal& journal) {
    write_json_atomic(last_restore_path(data_dir), journal_json(journal));
    const bool completed = journal.phase == "completed";
    if (completed) {
        switch_backups_off(data_dir);
        disconnect_sync(data_dir);
    }
    if (::unlink(restore_pending_path(data_dir).c_str()) != 0) fail_operation(os_error_text(errno));
    std::error_code ignored;
    fs::remove(restore_failure_path(data_dir), ignored);
    if (completed) {
        try {
            clean_restore_work_dir(data_dir, journal.token);
        } catch (const BackupError&) {
            try {
                write_json_atomic(cleanup_warning_path(data_dir), Json{{"token", journal.token}});
            } catch (const BackupError&) {
            }
        }
    }
}

// The note the backup section shows: a refused restore (the current data is in use and
// the user may withdraw it), or a start that stopped before the database (`blocked`).
// A failed file, database or JSON operation is told as a sentence; its own text, which may
// name paths and the system's reason, goes to the log.
void note_refusal(const fs::path& data_dir, const std::string& token, const std::string& error, bool blocked) {
    constexpr std::string_view kFailed = "备份操作失败：";
    std::string shown = error;
    if (error.starts_with(kFailed) && !std::string_view(error).substr(kFailed.size()).starts_with(kCouldNotMove)) {
        log_line("[restore] " + error);
        shown = fmt::format("{}恢复所需的文件未能读取或写入，详情见程序日志", kFailed);
    }
    try {
        write_json_atomic(restore_failure_path(data_dir), Json{{"token", token}, {"error", shown}, {"blocked", blocked}});
    } catch (const BackupError&) {
    }
}

ApplyOutcome refused(const fs::path& data_dir, const Journal& journal, const std::string& error) {
    note_refusal(data_dir, journal.token, error, false);
    return {false, error};
}

std::optional<std::string> cleanup_warning_token(const fs::path& data_dir) {
    try {
        const Json value = read_json_value(cleanup_warning_path(data_dir));
        if (value.is_object() && value.contains("token") && value["token"].is_string()) {
            return canonical_uuid(value["token"].get<std::string>());
        }
    } catch (const BackupError&) {
    }
    return std::nullopt;
}

const char* const kCorruptJournal = "恢复日志损坏，已停止初始化以保护现有数据";
const char* const kCorruptJournalSetAside = "恢复日志损坏，未执行恢复，已保留现有数据";
const char* const kNoSuchRestore = "恢复日志与数据目录中的恢复文件不符，已保留现有数据";

// The journal file itself: a link is not followed, whatever it points at.
std::string read_journal_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) throw BackupError(kCorruptJournal);
    if (fd < 0) fail_operation(os_error_text(errno));
    struct stat st {};
    std::string text;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char chunk[4096];
    for (ssize_t n; regular && (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) regular = false;
        else text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!regular) throw BackupError(kCorruptJournal);
    return text;
}

// The swap of this work folder's restore took place: data moved aside into previous/, and
// a staging folder that gave its database to the data directory.
bool swapped_in(const fs::path& work) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(work / "previous", ec))) return false;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        if (is_attempt_staging(entry.path().filename().string()) &&
            fs::is_directory(entry.symlink_status(ec)) && !entry_present(entry.path() / database_entry)) {
            return true;
        }
    }
    return false;
}

// Without a journal to go by, the disk tells: a work directory that moved data aside and
// still holds a staging folder (not a finished restore whose clean-up is outstanding), or
// a database moved aside with none in its place, may be a swap cut short.
bool may_be_half_swapped(const fs::path& data_dir) {
    const bool database_here = entry_present(data_dir / database_entry);
    const std::optional<std::string> finished = cleanup_warning_token(data_dir);
    bool half = false;
    for_each_restore_work_dir(data_dir, [&](const fs::path& work) {
        if (!holds_previous_data(work)) return;
        if (!database_here && entry_present(work / "previous" / database_entry)) half = true;
        if (finished && work.filename().string() == ".restore-" + *finished) return;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(work, ec)) {
            if (is_attempt_staging(entry.path().filename().string())) half = true;
        }
    });
    return half;
}

// A journal start-up cannot act on. Where nothing can have been moved, it is set aside and
// the program starts on the current data; the backup section shows why and offers the cancel.
ApplyOutcome set_journal_aside(const fs::path& data_dir, const std::optional<Journal>& journal,
                               const std::string& error, bool nothing_moved) {
    if (!nothing_moved && may_be_half_swapped(data_dir)) {
        throw BackupError(fmt::format("{}；数据目录可能处于恢复替换的中途，为保护数据未打开数据库。"
                                      "请保留数据目录中的 .restore- 文件夹并联系维护者",
                                      error));
    }
    if (::rename(restore_pending_path(data_dir).c_str(), rejected_journal_path(data_dir).c_str()) != 0) {
        fail_operation(os_error_text(errno));
    }
    // Start-up goes on with the current data: the text must not say it stopped.
    const std::string shown = error == kCorruptJournal ? std::string(kCorruptJournalSetAside) : error;
    note_refusal(data_dir, journal ? journal->token : std::string(), shown, false);
    return {false, shown};
}

// The ready-<uuid> folders of earlier attempts: nothing uses them once an attempt ended.
void remove_attempt_staging(const fs::path& work) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        if (is_attempt_staging(entry.path().filename().string())) stale.push_back(entry.path());
    }
    for (const fs::path& path : stale) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

// Phase "prepared": steps that change nothing come first, and a refused attempt takes its
// staging folder with it.
ApplyOutcome apply_prepared(const fs::path& data_dir, Journal& journal) {
    const fs::path work = restore_work_dir(data_dir, journal.token);
    const fs::path staging = work / ("ready-" + new_uuid_v4());
    bool rewritten = false;
    try {
        Manifest blobs = read_backup_manifest(work / "source.qalobackup");
        const Manifest manifest = blobs;
        std::erase_if(blobs.files, [](const Entry& file) { return file.name == database_entry; });
        // The bytes the preview verified; their digests prove it without a second check.
        check_staged(work / "incoming", blobs, kStagedChanged);
        remove_attempt_staging(work);  // of a start that was killed before the swap
        if (::mkdir(staging.c_str(), 0700) != 0) fail_operation(os_error_text(errno));
        stage_restored_database(work / "incoming" / database_entry, staging / database_entry, manifest);
        rewritten = prepare_restored_database(staging / database_entry, data_dir / database_entry);
        std::error_code ec;
        fs::create_directories(work / "previous", ec);
        if (ec) fail_operation(os_error_text(ec));
        if (!fs::is_empty(work / "previous", ec) || ec) {
            if (ec) fail_operation(os_error_text(ec));
            throw BackupError("恢复回滚目录非空，已阻止覆盖");
        }
    } catch (const BackupError& error) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return refused(data_dir, journal, error.what());
    }
    journal.originals.clear();
    for (const std::string_view item : kItems) {
        if (entry_present(data_dir / item)) journal.originals.emplace_back(item);
    }
    journal.phase = "applying";
    write_journal(data_dir, journal);
    std::vector<std::string_view> brought_in;
    try {
        install_restored_data(data_dir, work, staging, rewritten, journal, brought_in);
    } catch (const BackupError& error) {
        journal.phase = "applying";
        roll_back_restore(data_dir, journal, brought_in);  // a failure here stops start-up
        journal.phase = "rolled_back";
        write_journal(data_dir, journal);
        write_json_atomic(last_restore_path(data_dir), journal_json(journal));
        if (::unlink(restore_pending_path(data_dir).c_str()) != 0) fail_operation(os_error_text(errno));
        remove_attempt_staging(work);
        return refused(data_dir, journal, error.what());
    }
    finish(data_dir, journal);
    return {true, ""};
}

ApplyOutcome apply_journal(const fs::path& data_dir) {
    std::optional<Journal> journal;
    fs::path work;
    try {
        journal = parse_journal(read_journal_file(restore_pending_path(data_dir)));
        work = restore_work_dir(data_dir, journal->token);
        for (const std::string& item : journal->originals) {
            if (std::find(kItems.begin(), kItems.end(), item) == kItems.end()) {
                throw BackupError("恢复日志含非法文件项");
            }
        }
        if (journal->phase != "prepared" && journal->phase != "applying" && journal->phase != "completed" &&
            journal->phase != "rolled_back") {
            throw BackupError("无法识别恢复阶段，已保留现有数据");
        }
    } catch (const BackupError& error) {
        return set_journal_aside(data_dir, journal, error.what(), journal && journal->phase == "prepared");
    }
    // Every move of a restore goes into its work folder: without one, nothing was moved.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(work, ec))) return set_journal_aside(data_dir, journal, kNoSuchRestore, true);
    if (journal->phase == "prepared") return apply_prepared(data_dir, *journal);
    if (journal->phase == "applying") {
        roll_back_restore(data_dir, *journal);
        journal->phase = "rolled_back";
        write_journal(data_dir, *journal);
        finish(data_dir, *journal);
        remove_attempt_staging(work);
        return refused(data_dir, *journal, "上次恢复未完成，已回到恢复前的数据");
    }
    if (journal->phase == "completed" && !swapped_in(work)) {
        return set_journal_aside(data_dir, journal, kNoSuchRestore, false);
    }
    finish(data_dir, *journal);
    return {journal->phase == "completed", ""};
}

}  // namespace

ApplyOutcome apply_pending_restore(const fs::path& data_dir) {
    if (!entry_present(restore_pending_path(data_dir))) {
        // A stop noted by an earlier start no longer applies once its journal is gone.
        try {
            const Json note = read_json_value(restore_failure_path(data_dir));
            if (note.is_object() && note.value("blocked", false)) fs::remove(restore_failure_path(data_dir));
        } catch (const std::exception&) {
        }
        return {};
    }
    refuse_reparse_points(data_dir);
    try {
        return apply_journal(data_dir);
    } catch (const BackupError& error) {
        // Served without the database: the page says why, as the log does.
        note_refusal(data_dir, "", error.what(), true);
        throw;
    }
}

void retry_restore_cleanup(const fs::path& data_dir) {
    const fs::path warning = cleanup_warning_path(data_dir);
    if (!entry_present(warning)) return;
    const Json value = read_json_value(warning);
    if (!value.is_object() || !value.contains("token") || !value["token"].is_string()) {
        throw BackupError("临时清理标识无效");
    }
    clean_restore_work_dir(data_dir, value["token"].get<std::string>());
    if (::unlink(warning.c_str()) != 0) fail_operation(os_error_text(errno));
}

void sweep_stale_work_folders(const fs::path& data_dir) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
        const std::string name = entry.path().filename().string();
        for (const std::string_view prefix : {std::string_view(".backup-"), std::string_view(".retention-")}) {
            if (name.starts_with(prefix) && canonical_uuid(name.substr(prefix.size()))) stale.push_back(entry.path());
        }
    }
    for (const fs::path& path : stale) {
        std::error_code ignored;
        if (fs::is_directory(fs::symlink_status(path, ignored))) {
            fs::remove_all(path, ignored);
        } else {
            fs::remove(path, ignored);
        }
    }
}

}  // namespace qalo::backup
