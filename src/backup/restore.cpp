#include "backup/restore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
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

#include "ai/provider_store.hpp"
#include "backup/settings.hpp"
#include "backup/writer.hpp"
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

constexpr std::array<std::string_view, 4> kItems{"qalo-desktop.db", "qalo-desktop.db-wal", "qalo-desktop.db-shm",
                                                 "attachments"};
constexpr std::uint64_t kMaxArchiveBytes = 108'447'924'224;
const char* const kBadToken = "恢复标识已失效";

bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail_operation(fmt::format("{} → {}：{}", from.string(), to.string(), os_error_text(errno)));
    }
}

void remove_all_or_fail(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) fail_operation(os_error_text(ec));
}

void sync_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_operation(os_error_text(errno));
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) fail_operation(os_error_text(error));
}

std::string read_text(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) fail_operation(os_error_text(errno));
    std::string bytes;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
    std::fclose(file);
    return bytes;
}

Json read_json_value(const fs::path& path) {
    try {
        return parse_outside_json(read_text(path));
    } catch (const JsonReadError& error) {
        fail_operation(error.what());
    }
}

// Every staged file still has the size and digest of the manifest.
void check_staged(const fs::path& incoming, const Manifest& manifest, const char* changed) {
    for (const Entry& file : manifest.files) {
        const FileDigest digest = hash_backup_file(incoming / file.name);
        if (digest.bytes != file.bytes || digest.sha256 != file.sha256) throw BackupError(changed);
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
    for (int n = 2; present(candidate); ++n) candidate = work / fmt::format("failed-{}-{}", item, n);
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
    if (!present(current_database)) return endpoints;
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
        if (present(saved)) {
            if (present(current)) move(current, free_failed_name(work, item));
            move(saved, current);
        } else if (!listed(item) && present(current)) {
            move(current, free_failed_name(work, item));
        }
    }
    if (listed("qalo-desktop.db") && !present(data_dir / "qalo-desktop.db")) {
        throw BackupError("旧数据库未能恢复，已阻止启动空数据库");
    }
}

void install_restored_data(const fs::path& data_dir, const fs::path& work, const fs::path& staging,
                           Journal& journal) {
    for (const std::string& item : journal.originals) move(data_dir / item, work / "previous" / item);
    move(staging / "qalo-desktop.db", data_dir / "qalo-desktop.db");
    if (present(staging / "attachments")) move(staging / "attachments", data_dir / "attachments");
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
    std::vector<fs::path> doomed;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == "incoming" || name == "source.qalobackup" ||
            (name.starts_with("ready-") && canonical_uuid(name.substr(6)))) {
            doomed.push_back(entry.path());
        }
    }
    if (ec) fail_operation(os_error_text(ec));
    for (const fs::path& path : doomed) {
        refuse_reparse_points(path);
        remove_all_or_fail(path);
    }
}

void disconnect_sync(const fs::path& data_dir) {
    std::string directory;
    try {
        const Json old = parse_outside_json(read_text(data_dir / "sync-settings.json"));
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
    if (present(config_path(data_dir))) {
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

// A failure that left the current data in place: the program starts on it, and the
// user sees why and may withdraw the restore.
ApplyOutcome refused(const fs::path& data_dir, const Journal& journal, const std::string& error) {
    try {
        write_json_atomic(restore_failure_path(data_dir), Json{{"token", journal.token}, {"error", error}});
    } catch (const BackupError&) {
    }
    return {false, error};
}

// Phase "prepared": steps that change nothing come first.
ApplyOutcome apply_prepared(const fs::path& data_dir, Journal& journal) {
    const fs::path work = restore_work_dir(data_dir, journal.token);
    fs::path staging;
    try {
        const Manifest manifest = read_backup_manifest(work / "source.qalobackup");
        check_staged(work / "incoming", manifest, "待恢复资料发生变化，已保留现有数据");
        check_backup_schema(work / "incoming" / database_entry, manifest.schema);
        verify_backup_database(work / "incoming", manifest);
        staging = work / ("ready-" + new_uuid_v4());
        extract_backup_archive(work / "source.qalobackup", staging);
        prepare_restored_database(staging / database_entry, data_dir / database_entry);
        std::error_code ec;
        fs::create_directories(work / "previous", ec);
        if (ec) fail_operation(os_error_text(ec));
        if (!fs::is_empty(work / "previous", ec) || ec) {
            if (ec) fail_operation(os_error_text(ec));
            throw BackupError("恢复回滚目录非空，已阻止覆盖");
        }
    } catch (const BackupError& error) {
        return refused(data_dir, journal, error.what());
    }
    journal.originals.clear();
    for (const std::string_view item : kItems) {
        if (present(data_dir / item)) journal.originals.emplace_back(item);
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
        return refused(data_dir, journal, error.what());
    }
    finish(data_dir, journal);
    return {true, ""};
}

}  // namespace

fs::path restore_failure_path(const fs::path& data_dir) { return data_dir / "restore-failed.json"; }

Json journal_json(const Journal& journal) {
    return Json{{"token", journal.token}, {"phase", journal.phase}, {"originals", journal.originals}};
}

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

std::optional<std::string> canonical_uuid(std::string_view text) {
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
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
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

fs::path restore_work_dir(const fs::path& data_dir, std::string_view token) {
    const std::optional<std::string> uuid = canonical_uuid(token);
    if (!uuid) throw BackupError(kBadToken);
    const fs::path work = data_dir / (".restore-" + *uuid);
    refuse_reparse_points(work);
    return work;
}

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
        std::size_t count = 0;
        while (count < migrations.size() && migrations[count].version <= version) ++count;
        run_migrations(expected, migrations.first(count));
        Connection archived = Connection::open_raw(database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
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

std::string prepare_restore_preview(const fs::path& data_dir, const fs::path& archive) {
    BusyLock::Hold hold = backup_busy().take(busy_text);
    read_backup_manifest(archive);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(archive, ec);
    if (ec) fail_operation(os_error_text(ec));
    if (size > kMaxArchiveBytes) throw BackupError("备份包超过恢复上限");
    if (present(restore_pending_path(data_dir))) throw BackupError("已有待执行恢复，请先重新启动应用");
    const std::string token = new_uuid_v4();
    const fs::path work = restore_work_dir(data_dir, token);
    if (::mkdir(work.c_str(), 0700) != 0) fail_operation(os_error_text(errno));
    try {
        copy_file_synced(archive, work / "source.qalobackup");
        extract_backup_archive(work / "source.qalobackup", work / "incoming");
        const Manifest manifest = read_backup_manifest(work / "source.qalobackup");
        check_backup_schema(work / "incoming" / database_entry, manifest.schema);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(work, ignored);
        throw;
    }
    // Earlier previews that were never confirmed would otherwise pile up.
    for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.path() == work || !name.starts_with(".restore-") || present(entry.path() / "previous")) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
    return token;
}

void confirm_restore(const fs::path& data_dir, const std::string& token, std::string_view phrase) {
    BusyLock::Hold hold = backup_busy().take(busy_text);
    if (trim_white_space(phrase) != "恢复备份") throw BackupError("请输入“恢复备份”以确认替换工作台数据");
    if (present(restore_pending_path(data_dir))) throw BackupError("已有待执行恢复");
    const fs::path work = restore_work_dir(data_dir, token);
    const Manifest manifest = read_backup_manifest(work / "source.qalobackup");
    check_staged(work / "incoming", manifest, "恢复预览之后文件发生变化，请重新选择备份");
    verify_backup_database(work / "incoming", manifest);
    write_journal(data_dir, Journal{token, "prepared", {}});
}

void discard_restore_preview(const fs::path& data_dir, const std::string& token) {
    // Under the lock, so a confirmation hashing this directory never sees it vanish.
    BusyLock::Hold hold = backup_busy().take(busy_text);
    if (present(restore_pending_path(data_dir))) throw BackupError("已确认的恢复不能作为临时文件删除");
    const fs::path work = restore_work_dir(data_dir, token);
    if (present(work / "previous")) throw BackupError("恢复前副本受保护");
    if (present(work)) remove_all_or_fail(work);
}

void cancel_pending_restore(const fs::path& data_dir) {
    BusyLock::Hold hold = backup_busy().take(busy_text);
    const bool pending = present(restore_pending_path(data_dir));
    if (!pending && !present(restore_failure_path(data_dir))) throw BackupError("没有待执行恢复");
    if (pending) {
        const Journal journal = parse_journal(read_text(restore_pending_path(data_dir)));
        if (journal.phase != "prepared") throw BackupError("恢复已开始替换数据，不能取消");
        if (::unlink(restore_pending_path(data_dir).c_str()) != 0) fail_operation(os_error_text(errno));
    }
    std::error_code ignored;
    fs::remove(restore_failure_path(data_dir), ignored);
}

ApplyOutcome apply_pending_restore(const fs::path& data_dir) {
    if (!present(restore_pending_path(data_dir))) return {};
    refuse_reparse_points(data_dir);
    Journal journal = parse_journal(read_text(restore_pending_path(data_dir)));
    restore_work_dir(data_dir, journal.token);
    for (const std::string& item : journal.originals) {
        if (std::find(kItems.begin(), kItems.end(), item) == kItems.end()) throw BackupError("恢复日志含非法文件项");
    }
    if (journal.phase == "prepared") return apply_prepared(data_dir, journal);
    if (journal.phase == "applying") {
        roll_back_restore(data_dir, journal);
        journal.phase = "rolled_back";
        write_journal(data_dir, journal);
        finish(data_dir, journal);
        return refused(data_dir, journal, "上次恢复未完成，已回到恢复前的数据");
    }
    if (journal.phase == "completed" || journal.phase == "rolled_back") {
        finish(data_dir, journal);
        return {journal.phase == "completed", ""};
    }
    throw BackupError("无法识别恢复阶段，已保留现有数据");
}

void retry_restore_cleanup(const fs::path& data_dir) {
    const fs::path warning = cleanup_warning_path(data_dir);
    if (!present(warning)) return;
    const Json value = read_json_value(warning);
    if (!value.is_object() || !value.contains("token") || !value["token"].is_string()) {
        throw BackupError("临时清理标识无效");
    }
    clean_restore_work_dir(data_dir, value["token"].get<std::string>());
    if (::unlink(warning.c_str()) != 0) fail_operation(os_error_text(errno));
}

void relaunch_for_restore(const fs::path& data_dir) {
    if (!present(restore_pending_path(data_dir))) throw BackupError("没有待执行恢复");
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw BackupError("无法定位当前应用");
    // The successor must not inherit the instance lock, the listening socket or any
    // other descriptor of ours, whoever opened it.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    pid_t pid = 0;
    const SpawnOptions options{.new_session = true};
    if (spawn_clean(program.string(), {program.string(), fmt::format("--restore-wait-pid={}", ::getpid())}, options,
                    pid) != 0) {
        throw BackupError("无法重新启动，恢复仍保留在下一次启动时执行");
    }
}

}  // namespace qalo::backup
