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
#include "util/os_error.hpp"

namespace qalo::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kItems{"qalo-desktop.db", "qalo-desktop.db-wal", "qalo-desktop.db-shm",
                                                 "attachments"};

void move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail_operation(fmt::format("{} → {}：{}", from.string(), to.string(), os_error_text(errno)));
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

// The staged database is a compacted copy of the verified one under incoming/, which
// itself stays untouched: one pass over the bytes instead of a second extraction. Its
// schema is our own (checked at the preview, the digests unchanged since), so the copy
// may rebuild its indexes and checks with our functions.
void stage_restored_database(const fs::path& verified, const fs::path& staged) {
    try {
        Connection source = Connection::open_raw(verified, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        source.execute("VACUUM INTO ?1", staged.string());
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
}

void prepare_restored_database(const fs::path& database, const fs::path& current_database) {
    const auto endpoints = confirmed_endpoints(current_database);
    scrub_backup_database(database);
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
}

void roll_back_restore(const fs::path& data_dir, const Journal& journal) {
    const fs::path work = restore_work_dir(data_dir, journal.token);
    const auto listed = [&](std::string_view item) {
        return std::find(journal.originals.begin(), journal.originals.end(), item) != journal.originals.end();
    };
    for (const std::string_view item : kItems) {
        const fs::path saved = work / "previous" / item;
        const fs::path current = data_dir / item;
        if (entry_present(saved)) {
            if (entry_present(current)) move(current, free_failed_name(work, item));
            move(saved, current);
        } else if (!listed(item) && entry_present(current)) {
            move(current, free_failed_name(work, item));
        }
    }
    if (listed("qalo-desktop.db") && !entry_present(data_dir / "qalo-desktop.db")) {
        throw BackupError("旧数据库未能恢复，已阻止启动空数据库");
    }
}

// The prepared database from the staging folder and the blobs straight from incoming/.
void install_restored_data(const fs::path& data_dir, const fs::path& work, const fs::path& staging,
                           Journal& journal) {
    for (const std::string& item : journal.originals) move(data_dir / item, work / "previous" / item);
    move(staging / "qalo-desktop.db", data_dir / "qalo-desktop.db");
    if (entry_present(work / "incoming" / "attachments")) move(work / "incoming" / "attachments", data_dir / "attachments");
    try {
        Connection db =
            Connection::open_raw(data_dir / "qalo-desktop.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        if (db.query_text("PRAGMA integrity_check").value_or("") != "ok") throw BackupError("恢复后数据库校验失败");
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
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

void finish(const fs::path& data_dir, const Journal& journal) {
    write_json_atomic(last_restore_path(data_dir), journal_json(journal));
    if (entry_present(config_path(data_dir))) {
        Json settings = read_json_value(config_path(data_dir));
        if (!settings.is_object() && !settings.is_null()) fail_operation("backup-settings.json 不是 JSON 对象");
        settings["enabled"] = false;
        write_json_atomic(config_path(data_dir), settings);
    }
    if (journal.phase == "completed") disconnect_sync(data_dir);
    if (::unlink(restore_pending_path(data_dir).c_str()) != 0) fail_operation(os_error_text(errno));
    std::error_code ignored;
    fs::remove(restore_failure_path(data_dir), ignored);
    if (journal.phase == "completed") {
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
void note_refusal(const fs::path& data_dir, const std::string& token, const std::string& error, bool blocked) {
    try {
        write_json_atomic(restore_failure_path(data_dir), Json{{"token", token}, {"error", error}, {"blocked", blocked}});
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
                               const std::string& error) {
    const bool nothing_moved = journal && journal->phase == "prepared";
    if (!nothing_moved && may_be_half_swapped(data_dir)) {
        throw BackupError(fmt::format("{}；数据目录可能处于恢复替换的中途，为保护数据未打开数据库。"
                                      "请保留数据目录中的 .restore- 文件夹并联系维护者",
                                      error));
    }
    if (::rename(restore_pending_path(data_dir).c_str(), rejected_journal_path(data_dir).c_str()) != 0) {
        fail_operation(os_error_text(errno));
    }
    note_refusal(data_dir, journal ? journal->token : std::string(), error, false);
    return {false, error};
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
    try {
        const Manifest manifest = read_backup_manifest(work / "source.qalobackup");
        // The bytes the preview verified; their digests prove it without a second check.
        check_staged(work / "incoming", manifest, "待恢复资料发生变化，已保留现有数据");
        remove_attempt_staging(work);  // of a start that was killed before the swap
        if (::mkdir(staging.c_str(), 0700) != 0) fail_operation(os_error_text(errno));
        stage_restored_database(work / "incoming" / database_entry, staging / database_entry);
        prepare_restored_database(staging / database_entry, data_dir / database_entry);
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
    try {
        install_restored_data(data_dir, work, staging, journal);
    } catch (const BackupError& error) {
        journal.phase = "applying";
        roll_back_restore(data_dir, journal);  // a failure here stops start-up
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
    try {
        journal = parse_journal(read_restore_file(restore_pending_path(data_dir)));
        restore_work_dir(data_dir, journal->token);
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
        return set_journal_aside(data_dir, journal, error.what());
    }
    if (journal->phase == "prepared") return apply_prepared(data_dir, *journal);
    if (journal->phase == "applying") {
        roll_back_restore(data_dir, *journal);
        journal->phase = "rolled_back";
        write_journal(data_dir, *journal);
        finish(data_dir, *journal);
        remove_attempt_staging(restore_work_dir(data_dir, journal->token));
        return refused(data_dir, *journal, "上次恢复未完成，已回到恢复前的数据");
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
