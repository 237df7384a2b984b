/*
 * Builds a backup archive in a private work directory under the data directory and moves it to the
 * destination only after it has been read back. create_backup_archive holds the material store
 * lock throughout, while Run copies the database, scrubs the copy, drops materials it cannot
 * archive, hashes the files, zips them, verifies the zip and publishes it. The order matters: the
 * manifest's digests must describe the database copy after its last change. Changes to rows are
 * made in the copy; the live database is opened read-only. Failures inside the run become one
 * text, thrown after the work directory is removed and the lock released.
 */
#include "backup/writer.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "backup/archive.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "materials/material_rows.hpp"
#include "materials/store_lock.hpp"
#include "util/ids.hpp"
#include "util/memory.hpp"
#include "util/os_error.hpp"
#include "util/time.hpp"
#include "util/zip_reader.hpp"
#include "util/zip_writer.hpp"

namespace qalo::backup {
namespace {

// NOMUTEX drops SQLite's own locking on the connection, so each one opened here must stay with one
// thread at a time.
Connection open_backup_connection(const std::filesystem::path& path, int flags) {
    try {
        return Connection::open_raw(path, flags | SQLITE_OPEN_NOMUTEX);
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
}

std::filesystem::path publish_backup_archive(const std::filesystem::path& final_path,
                                             const std::filesystem::path& snapshot,
                                             const std::filesystem::path& partial) {
    // The copy goes to a partial name in the destination directory first, because rename is atomic
    // only within one file system and the snapshot may sit on another. Readers of the final name
    // therefore see a whole archive or none.
    copy_file_synced(snapshot, partial);
    const FileDigest copied = hash_backup_file(partial);
    const FileDigest original = hash_backup_file(snapshot);
    if (copied.bytes != original.bytes || copied.sha256 != original.sha256) throw BackupError("目标目录写入校验失败");
    if (::rename(partial.c_str(), final_path.c_str()) != 0) fail_operation(os_error_text(errno));
    return final_path;
}

// A material whose blob cannot be archived under its stored name is left out of the copy,
// rows and citations as if deleted, so that one such row costs that material and not
// the backup.
std::vector<std::string> drop_unarchivable_materials(const std::filesystem::path& database) {
    Connection connection = open_backup_connection(database, SQLITE_OPEN_READWRITE);
    std::vector<std::string> skipped;
    try {
        std::vector<std::string> hashes;
        {
            Statement blobs = connection.query(
                "SELECT DISTINCT b.hash,b.relative_path,typeof(b.relative_path) FROM material_blobs b "
                "JOIN kol_materials m ON m.blob_hash=b.hash");
            while (blobs.step()) {
                // The type is tested as well as the name, because get_text can turn a value stored
                // as a blob or number into text that looks like a valid name.
                if (blobs.get_text(2) != "text" || !is_blob_file_name(blobs.get_text(1))) {
                    hashes.push_back(blobs.get_text(0));
                }
            }
        }
        // With nothing to drop, the copy is left without a write.
        if (hashes.empty()) return skipped;
        WriteTransaction transaction(connection, "BEGIN IMMEDIATE");
        // Leaving rows out of the copy is no edit for sync to pass on.
        const std::optional<std::int64_t> capture =
            connection.query_int("SELECT suppress_capture FROM sync_local_state WHERE id=1");
        // The old value is put back before the commit, so the archived database carries the flag
        // as it was. Without the row, both updates are skipped.
        if (capture) connection.execute("UPDATE sync_local_state SET suppress_capture=1 WHERE id=1");
        for (const std::string& hash : hashes) {
            {
                // The ids are needed while the kol_materials rows still exist: citations are
                // marked first, then segments go, whose DELETE also finds its materials through
                // that table. The inner scope finalizes this statement before rows it reads are
                // deleted.
                Statement materials =
                    connection.query("SELECT id,filename FROM kol_materials WHERE blob_hash=?1 ORDER BY id", hash);
                while (materials.step()) {
                    skipped.push_back(materials.get_text(1));
                    mark_material_sources_deleted(connection, materials.get_int(0));
                }
            }
            connection.execute(
                "DELETE FROM material_segments WHERE material_id IN (SELECT id FROM kol_materials WHERE blob_hash=?1)", hash);
            connection.execute("DELETE FROM kol_materials WHERE blob_hash=?1", hash);
            connection.execute("DELETE FROM material_readings WHERE blob_hash=?1", hash);
            connection.execute("DELETE FROM material_blobs WHERE hash=?1", hash);
        }
        if (capture) connection.execute("UPDATE sync_local_state SET suppress_capture=?1 WHERE id=1", *capture);
        transaction.commit();
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
    return skipped;
}

// The reference members borrow create_backup_archive's arguments, so a Run must not outlive that
// call. run() fills skipped along the way, and the caller takes it after success.
struct Run {
    const std::filesystem::path& data_dir;
    const std::filesystem::path& dest;
    const std::string& owner;
    const PhaseHook& phase;
    std::string uuid;
    std::filesystem::path work;
    std::vector<std::string> skipped;

    void enter(std::string_view name) const {
        if (phase) phase(name);
    }

    std::filesystem::path run() {
        const std::filesystem::path copy = work / database_entry;
        enter("copy");
        Connection live = open_backup_connection(data_dir / database_entry, SQLITE_OPEN_READONLY);
        try {
            live.set_busy_timeout_ms(10000);
            // VACUUM INTO writes a consistent snapshot of the database, including committed pages
            // still in a write-ahead log, which a plain file copy would miss. A busy database is
            // retried for up to 10 seconds.
            live.execute("VACUUM INTO ?1", copy.string());
        } catch (const DbError& error) {
            fail_operation(error.what());
        }
        enter("scrub");
        // Both edits finish before the copy is opened read-only below. Scrubbing also puts it in
        // rollback-journal mode, so the single file hashed later holds everything.
        scrub_backup_database(copy);
        skipped = drop_unarchivable_materials(copy);
        Connection archived = open_backup_connection(copy, SQLITE_OPEN_READONLY);

        Manifest manifest;
        manifest.schema = read_schema_version(archived);
        manifest.created_at = unix_now();
        manifest.owner = owner;
        std::vector<std::string> names{std::string(database_entry)};
        try {
            Statement blobs = archived.query(
                "SELECT DISTINCT b.relative_path FROM material_blobs b JOIN kol_materials m ON m.blob_hash=b.hash");
            while (blobs.step()) {
                std::string name = std::string(blob_prefix) + blobs.get_text(0);
                // Unreachable once the copy is cleared of such rows; no path is read unchecked.
                if (!is_backup_entry_name(name)) throw BackupError("资料索引存在非法路径，备份已停止");
                names.push_back(std::move(name));
            }
        } catch (const DbError& error) {
            fail_operation(error.what());
        }
        enter("hash");
        for (const std::string& name : names) {
            // The database comes from the edited copy, never the live file. Blobs are read in
            // place, which relies on the store lock held by the caller.
            const std::filesystem::path source = name == database_entry ? copy : data_dir / name;
            refuse_reparse_points(source);
            FileDigest digest = hash_backup_file(source);
            manifest.files.push_back({name, digest.bytes, std::move(digest.sha256)});
        }
        // The database is verified once, as the proof below extracts it from the archive.
        validate_backup_manifest(manifest);

        enter("write");
        const std::filesystem::path snapshot = work / "snapshot.qalobackup";
        try {
            ZipWriter zip(snapshot, {.level = 6, .modified = static_cast<std::time_t>(unix_now())});
            zip.add(manifest_entry, manifest_json(manifest));
            for (const Entry& file : manifest.files) {
                zip.add_file(file.name, file.name == database_entry ? copy : data_dir / file.name);
            }
            zip.finish();
        } catch (const ZipError& error) {
            fail_zip(error);
        }
        enter("verify");
        // The proof runs on the snapshot in the work directory, so an archive that fails it leaves
        // nothing in the destination.
        extract_backup_archive(snapshot, work / "verification", Extraction::proof);

        enter("publish");
        // For created_at 1700000000 and uuid U the names are "qalo-backup-1700000000-U.qalobackup"
        // and ".U.partial-backup". The uuid keeps two runs in the same second apart.
        const std::filesystem::path final_path =
            dest / fmt::format("qalo-backup-{}-{}.qalobackup", manifest.created_at, uuid);
        const std::filesystem::path partial = dest / fmt::format(".{}.partial-backup", uuid);
        try {
            // Any failure before or at the rename removes the partial file; after a successful
            // rename that name no longer exists.
            return publish_backup_archive(final_path, snapshot, partial);
        } catch (...) {
            ::unlink(partial.c_str());
            throw;
        }
    }
};

}  // namespace

bool scrub_backup_database(const std::filesystem::path& database) {
    Connection connection = open_backup_connection(
        database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    try {
        connection.execute_batch("PRAGMA journal_mode=DELETE; PRAGMA secure_delete=ON;");
        WriteTransaction transaction(connection, "BEGIN DEFERRED");
        std::int64_t removed = 0;
        for (const char* table : {"weixin_receipts", "weixin_binding"}) {
            // A missing table counts as already empty. Table names cannot be bound as parameters,
            // so the DELETE is concatenated, from this fixed list only.
            if (connection.query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)",
                                     table)
                    .value_or(0) != 0) {
                removed += connection.execute(std::string("DELETE FROM ") + table);
            }
        }
        // VACUUM is refused inside an open transaction, so the deletions are committed first.
        transaction.commit();
        // Secure deletion has zeroed what the rows held; the rewrite only drops the freed
        // pages, and a copy that had no such rows is already compact.
        if (removed > 0) connection.execute_batch("VACUUM;");
        return removed > 0;
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
}

BackupArchive create_backup_archive(const std::filesystem::path& data_dir, const std::filesystem::path& dest,
                                    const std::string& owner, const PhaseHook& phase) {
    refuse_reparse_points(data_dir);
    std::optional<materials::MaterialStoreLock::Hold> hold = materials::material_store_lock().acquire();
    if (!hold) throw BackupError("资料正在处理");
    // Failures are carried out of the held region as text: unwinding through the hold
    // would mark the store broken, and a failed backup changes nothing in it.
    std::optional<std::filesystem::path> result;
    std::string error;
    Run run{data_dir, dest, owner, phase, new_uuid_v4(), {}, {}};
    run.work = data_dir / (".backup-" + run.uuid);
    // Mode 0700 matters because the directory will hold a full copy of the database. An existing
    // directory of that name is a failure, so the cleanup below removes only what this run made.
    if (::mkdir(run.work.c_str(), 0700) != 0) {
        error = fmt::format("备份操作失败：{}", os_error_text(errno));
    } else {
        try {
            // run() has closed its connections and archive by the time it returns or throws, so
            // the directory can be removed afterwards. A BackupError keeps its text; other
            // exceptions get the general prefix.
            result = run.run();
        } catch (const BackupError& failure) {
            error = failure.what();
        } catch (const std::exception& failure) {
            error = fmt::format("备份操作失败：{}", failure.what());
        }
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing or hiding the outcome of
        // the run.
        std::filesystem::remove_all(run.work, ignored);
    }
    hold.reset();
    // The run's buffers and page caches are freed by now; give the pages back rather than
    // keep a backup's worth resident until the next one.
    release_free_memory();
    if (!result) throw BackupError(error);
    return {*result, std::move(run.skipped)};
}

}  // namespace qalo::backup
