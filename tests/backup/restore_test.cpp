/*
 * Takes restores through their whole life on real files and databases in a temporary directory. An
 * archive is made from a workbench, prepare_restore_preview unpacks it into a work directory named
 * by a token, confirm_restore writes the pending journal, and apply_pending_restore acts on that
 * journal as a start of the program would, moving the current data into the work directory's
 * "previous" folder. The steps need that order, and the tests disturb the staged copies, the
 * journal or the disk between them. They then check both the reported error and what is left on
 * disk, since journal, work directory and live data must agree after a refusal, a rollback or a
 * kill.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ai/api_keys.hpp"
#include "backup/archive.hpp"
#include "backup/restore.hpp"
#include "backup/service.hpp"
#include "backup/settings.hpp"
#include "backup/writer.hpp"
#include "backup_fixture.hpp"
#include "platform/credentials_memory.hpp"
#include "support/zip_builder.hpp"
#include "util/hash.hpp"
#include "util/json_reader.hpp"

namespace qalo::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::BackupWorkbench;
using testing::read_whole;
using testing::write_whole;

// Only BackupError becomes text. An exception of another type escapes and fails the test, so each
// comparison checks the type as well.
const auto error_of = testing::backup_error_of;

// Opens the file read-only, so counting in a saved copy cannot alter its rows. A query without a
// value gives -1, which no real count can equal.
std::int64_t count(const fs::path& database, const std::string& sql) {
    Connection db = Connection::open_raw(database, SQLITE_OPEN_READONLY);
    return db.query_int(sql).value_or(-1);
}

// Starts each test with one archive whose marker row says 'before' and which holds one material.
// Tests then change the live data, so the marker tells which side is in use.
class RestoreTest : public ::testing::Test {
protected:
    // The blob and the marker must go in before the archive is made, or the backup would lack
    // them.
    RestoreTest() {
        blob = bench.add_blob("kept in the backup");
        bench.open().execute("INSERT INTO app_settings(key,value,updated_at) VALUES('marker','before',1)");
        archive = create_backup_archive(bench.data, bench.dest, "me").path;
    }

    fs::path db() const { return bench.data / "qalo-desktop.db"; }

    // The space before the phrase and the line break after it are deliberate: confirmation has to
    // ignore whitespace at the edges.
    std::string preview_and_confirm() {
        const std::string token = prepare_restore_preview(bench.data, archive);
        confirm_restore(bench.data, token, " 恢复备份\n");
        return token;
    }

    BackupWorkbench bench;
    // The name of the blob's file, "<hash>.pdf", not the bare hash.
    std::string blob;
    // The archive preview_and_confirm restores; a test may point it at another one first.
    fs::path archive;
};

TEST_F(RestoreTest, RoundTripBringsBackEveryRowAndBlobAndKeepsThePrevious) {
    {
        // The inner scope ends this connection before the restore moves the database file away.
        Connection live = bench.open();
        live.execute("UPDATE app_settings SET value='after' WHERE key='marker'");
        live.execute("UPDATE kol_materials SET status='reading'");
        // Set after the backup, so this sync identity must not be found in the restored database.
        live.execute("UPDATE sync_local_state SET dataset_id='old-set',generation='g7'");
    }
    // The live data now has two materials and the archive one, which is how the counts below tell
    // the saved copy from the restored one.
    bench.add_blob("added after the backup");
    // `extra` is a key the restore has no use for; it checks that rewriting the settings keeps
    // what it does not know.
    write_whole(config_path(bench.data),
                R"({"directory":"/x","enabled":true,"interval_minutes":60,"keep_count":7,"owner":"me","extra":1})");

    const std::string token = preview_and_confirm();
    const ApplyOutcome outcome = apply_pending_restore(bench.data);
    EXPECT_TRUE(outcome.applied);
    EXPECT_EQ(outcome.error, "");

    Connection restored = bench.open();
    EXPECT_EQ(restored.query_text("SELECT value FROM app_settings WHERE key='marker'"), "before");
    EXPECT_EQ(restored.query_int("SELECT COUNT(*) FROM kol_materials"), 1);
    EXPECT_EQ(restored.query_text("PRAGMA integrity_check"), "ok");
    // Two empty columns joined by a slash give "/". A NULL in either would make the whole
    // expression NULL, so this also shows that both are set.
    EXPECT_EQ(restored.query_text("SELECT dataset_id||'/'||generation FROM sync_local_state"), "/");
    // Rows brought back by a restore must not be queued as local edits to be synchronised.
    EXPECT_EQ(restored.query_int("SELECT COUNT(*) FROM sync_pending_edits"), 0);
    EXPECT_EQ(restored.query_text("SELECT value FROM app_settings WHERE key='restored_data_notice'"), "true");
    EXPECT_EQ(read_whole(bench.data / "attachments" / "blobs" / blob), "kept in the backup");
    // Attachments are replaced as a whole, not merged: the blob added after the backup is no
    // longer among the live files.
    EXPECT_EQ(std::distance(fs::directory_iterator(bench.data / "attachments" / "blobs"), fs::directory_iterator()), 1);

    const fs::path work = restore_work_dir(bench.data, token);
    // The replaced data stays as the way back, with both materials, while the unpacked copy and
    // the copied archive are removed.
    EXPECT_EQ(count(work / "previous" / "qalo-desktop.db", "SELECT COUNT(*) FROM kol_materials"), 2);
    EXPECT_FALSE(fs::exists(work / "incoming"));
    EXPECT_FALSE(fs::exists(work / "source.qalobackup"));
    EXPECT_FALSE(fs::exists(restore_pending_path(bench.data)));
    const Journal last = parse_journal(read_whole(bench.data / "last-restore.json"));
    EXPECT_EQ(last.phase, "completed");
    // The journal lists the database first and the attachments last.
    EXPECT_EQ(last.originals.front(), "qalo-desktop.db");
    EXPECT_EQ(last.originals.back(), "attachments");
    // A restore switches scheduled backups off and leaves the other settings in place.
    const Json settings = parse_outside_json(read_whole(config_path(bench.data)));
    EXPECT_EQ(settings["enabled"], false);
    EXPECT_EQ(settings["extra"], 1);
    EXPECT_EQ(parse_outside_json(read_whole(bench.data / "sync-state.json"))["phase"], "disconnected");
}

TEST_F(RestoreTest, MaterialsWhoseBlobNameBreaksTheRuleAreLeftOutAndTheRestRestores) {
    const std::string other = bench.add_blob("another good one");
    // Each stored name breaks the "<hash>.<extension>" form in its own way: a folder prefix, a
    // path leading out of the blob folder, no extension, and two extensions. The files themselves
    // exist under good names, so only the stored name can exclude them.
    const struct {
        const char* stored_name;
        const char* filename;
    } misnamed[] = {
        {"attachments/blobs/<hash>.txt", "带前缀.txt"},
        {"../../etc/passwd", "逃逸.pdf"},
        {"<hash>", "无扩展名"},
        {"<hash>.tar.gz", "两段扩展名.tar.gz"},
    };
    std::vector<std::string> bad_hashes;
    for (const auto& c : misnamed) {
        bad_hashes.push_back(bench.add_misnamed_material(std::string("bytes of ") + c.filename, c.stored_name, c.filename));
    }
    {
        // Hangs dependent rows on the first misnamed blob: a second expert's material, a text
        // segment and a reading. They must disappear together with the blob, or the restored
        // database would hold rows that point at nothing.
        Connection live = bench.open();
        live.execute("INSERT INTO kol_experts(name,institution,created_at,updated_at) VALUES('乙','院',1,1)");
        live.execute("INSERT INTO kol_materials(expert_id,blob_hash,filename,created_at) VALUES(2,?1,'同一文件.pdf',1)",
                     bad_hashes[0]);
        // Two materials share this hash by now; restricting the SELECT to expert 1 inserts exactly
        // one segment.
        live.execute("INSERT INTO material_segments(material_id,ordinal,locator,text,kind) "
                     "SELECT id,0,'p1','片段','extracted_text' FROM kol_materials WHERE blob_hash=?1 AND expert_id=1",
                     bad_hashes[0]);
        live.execute("INSERT INTO material_readings(blob_hash,reader_key,segments_json,status) VALUES(?1,'r','[]','ready')",
                     bad_hashes[0]);
    }

    const BackupArchive made = create_backup_archive(bench.data, bench.dest, "me");
    // The skipped list names materials, not blobs: four bad blobs give five names, because two
    // materials share the first one.
    EXPECT_THAT(made.skipped, ::testing::UnorderedElementsAre("带前缀.txt", "同一文件.pdf", "逃逸.pdf", "无扩展名",
                                                               "两段扩展名.tar.gz"));
    std::set<std::string> entries;
    for (const Entry& file : read_backup_manifest(made.path).files) entries.insert(file.name);
    EXPECT_EQ(entries, (std::set<std::string>{"qalo-desktop.db", "attachments/blobs/" + blob,
                                               "attachments/blobs/" + other}));
    // The live data keeps every row.
    EXPECT_EQ(bench.open().query_int("SELECT COUNT(*) FROM kol_materials"), 7);

    // Points the fixture at the new archive, so that the helper below restores this one and not
    // the one from the constructor.
    archive = made.path;
    preview_and_confirm();
    ASSERT_EQ(apply_pending_restore(bench.data).error, "");
    Connection restored = bench.open();
    // add_blob uses the blob's file name as the material's filename. The order of the two hashes
    // is not fixed here, so the expected text is put together in sorted order.
    EXPECT_EQ(restored.query_text("SELECT group_concat(filename,'|') FROM (SELECT filename FROM kol_materials ORDER BY filename)"),
              blob < other ? blob + "|" + other : other + "|" + blob);
    EXPECT_EQ(restored.query_int("SELECT COUNT(*) FROM material_blobs"), 2);
    EXPECT_EQ(restored.query_int("SELECT COUNT(*) FROM material_segments"), 0);
    EXPECT_EQ(restored.query_int("SELECT COUNT(*) FROM material_readings"), 0);
    EXPECT_EQ(restored.query_int("SELECT COUNT(*) FROM knowledge_deleted_sources"), 1);  // the segment's citations
    EXPECT_EQ(restored.query_int("SELECT COUNT(*) FROM sync_pending_edits"), 0);
    EXPECT_EQ(restored.query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(std::distance(fs::directory_iterator(bench.data / "attachments" / "blobs"), fs::directory_iterator()), 2);
}

TEST_F(RestoreTest, PreviewAndConfirmationRules) {
    // A database file is no archive. Just the fixed start of the message is compared, as the cause
    // follows it.
    EXPECT_THAT(error_of([&] { prepare_restore_preview(bench.data, bench.data / "qalo-desktop.db"); }),
                StartsWith("备份操作失败："));
    const std::string token = prepare_restore_preview(bench.data, archive);
    const fs::path work = restore_work_dir(bench.data, token);
    EXPECT_TRUE(fs::exists(work / "incoming" / "qalo-desktop.db"));

    const std::string phrase_error = "请输入“恢复备份”以确认替换工作台数据";
    // Whitespace inside the phrase is not forgiven, unlike whitespace around it.
    EXPECT_EQ(error_of([&] { confirm_restore(bench.data, token, "恢复 备份"); }), phrase_error);
    EXPECT_EQ(error_of([&] { confirm_restore(bench.data, "not-a-uuid", "恢复备份"); }), "恢复标识已失效");

    // Upper case and braces are other spellings of the same UUID and must lead to the same work
    // directory; otherwise one preview could be addressed as two.
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(restore_work_dir(bench.data, upper), work);
    EXPECT_EQ(restore_work_dir(bench.data, "{" + token + "}"), work);

    // The replacement has the same length and differs only in its last letter, so a comparison of
    // sizes would miss it and the contents must be compared.
    write_whole(work / "incoming" / "attachments" / "blobs" / blob, "kept in the backuP");
    EXPECT_EQ(error_of([&] { confirm_restore(bench.data, token, "恢复备份"); }),
              "恢复预览之后文件发生变化，请重新选择备份");
    // A refused confirmation must leave no journal, or the next start would act on it.
    EXPECT_FALSE(fs::exists(restore_pending_path(bench.data)));
    // Putting the bytes back makes the same token usable again: the refusal did not use up the
    // preview.
    write_whole(work / "incoming" / "attachments" / "blobs" / blob, "kept in the backup");

    {
        // While another operation holds the lock, both calls fail with the busy text instead of
        // waiting. The scope releases the lock before the confirmation below.
        BusyLock::Hold hold = backup_busy().take(busy_text);
        EXPECT_EQ(error_of([&] { confirm_restore(bench.data, token, "恢复备份"); }), busy_text);
        EXPECT_EQ(error_of([&] { discard_restore_preview(bench.data, token); }), busy_text);
    }
    confirm_restore(bench.data, upper, "恢复备份");
    // The journal keeps the token in the spelling it was confirmed with, so code that compares
    // tokens must not rely on lower case.
    EXPECT_EQ(parse_journal(read_whole(restore_pending_path(bench.data))).token, upper);
    EXPECT_EQ(error_of([&] { confirm_restore(bench.data, token, "恢复备份"); }), "已有待执行恢复");
    EXPECT_EQ(error_of([&] { prepare_restore_preview(bench.data, archive); }), "已有待执行恢复，请先重新启动应用");
    EXPECT_EQ(error_of([&] { discard_restore_preview(bench.data, token); }), "已确认的恢复不能作为临时文件删除");

    // Cancelling has to come first, because a discard is refused as long as the journal is
    // pending.
    cancel_pending_restore(bench.data);
    discard_restore_preview(bench.data, token);
    EXPECT_FALSE(fs::exists(work));
    discard_restore_preview(bench.data, token);  // nothing left to do
}

TEST_F(RestoreTest, ArchiveWithATriggerOfItsOwnIsRefused) {
    // A database whose schema carries a trigger our migrations never made.
    const fs::path out = bench.root / "crafted";
    // Unpacks a good archive, changes its database and packs it again with a matching manifest, so
    // that sizes and digests agree and the schema comparison is what has to refuse it.
    extract_backup_archive(archive, out);
    Manifest manifest = read_backup_manifest(archive);
    {
        // The scope ends the connection before the file is hashed, so the digest covers the
        // trigger.
        Connection crafted = Connection::open_raw(out / "qalo-desktop.db", SQLITE_OPEN_READWRITE);
        crafted.execute_batch(
            "CREATE TRIGGER wipe AFTER INSERT ON app_settings BEGIN DELETE FROM kol_materials; END;");
    }
    const FileDigest digest = hash_backup_file(out / "qalo-desktop.db");
    // Replaces the first manifest entry, which relies on the manifest listing the database first.
    manifest.files[0] = {"qalo-desktop.db", digest.bytes, digest.sha256};
    std::vector<testing::ZipFixtureEntry> entries{{.name = "manifest.json", .data = manifest_json(manifest)}};
    for (const Entry& file : manifest.files) entries.push_back({.name = file.name, .data = read_whole(out / file.name)});
    const fs::path hostile = bench.root / "hostile.qalobackup";
    write_whole(hostile, testing::build_zip(entries));

    // The message names the unexpected object, so the user can see what was found.
    EXPECT_THAT(error_of([&] { prepare_restore_preview(bench.data, hostile); }),
                AllOf(StartsWith("备份数据库结构与版本"), HasSubstr("wipe")));
    // A refused preview must take its work directory with it.
    for (const auto& entry : fs::directory_iterator(bench.data)) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith(".restore-")));
    }
}

TEST_F(RestoreTest, RefusedRestoreKeepsTheCurrentDataAndCanBeWithdrawn) {
    const std::string token = preview_and_confirm();
    const fs::path work = restore_work_dir(bench.data, token);
    // The change comes after the confirmation, so applying has to check the staged files again
    // rather than rely on the earlier check.
    write_whole(work / "incoming" / "attachments" / "blobs" / blob, "tampered");
    // Makes the live marker differ from the archive's 'before', so the check below shows which
    // data is in use.
    bench.open().execute("UPDATE app_settings SET value='current' WHERE key='marker'");

    const ApplyOutcome outcome = apply_pending_restore(bench.data);
    EXPECT_FALSE(outcome.applied);
    EXPECT_EQ(outcome.error, "待恢复资料发生变化，已保留现有数据");
    EXPECT_EQ(bench.open().query_text("SELECT value FROM app_settings WHERE key='marker'"), "current");
    EXPECT_THAT(read_whole(restore_failure_path(bench.data)), HasSubstr("待恢复资料发生变化"));
    // This refusal leaves the journal pending beside the failure note; cancelling then has to
    // remove both.
    EXPECT_TRUE(fs::exists(restore_pending_path(bench.data)));

    cancel_pending_restore(bench.data);
    EXPECT_FALSE(fs::exists(restore_pending_path(bench.data)));
    EXPECT_FALSE(fs::exists(restore_failure_path(bench.data)));
    // With no journal, a start has nothing to apply and reports no restore.
    EXPECT_FALSE(apply_pending_restore(bench.data).applied);
}

// ready-<uuid> folders under every work directory: each is a full staged database.
int staging_folders(const fs::path& data_dir) {
    int found = 0;
    for (const auto& work : fs::directory_iterator(data_dir)) {
        // Plain files such as the database must be skipped, since iterating over something that is
        // not a directory throws.
        if (!work.path().filename().string().starts_with(".restore-")) continue;
        for (const auto& entry : fs::directory_iterator(work.path())) {
            found += entry.path().filename().string().starts_with("ready-") ? 1 : 0;
        }
    }
    return found;
}

// The current data's last write lives only in its WAL, as after a crash: the database and
// its WAL must stay together for that write to be seen.
void write_marker_into_wal(const fs::path& database, const std::string& value) {
    sqlite3* db = nullptr;
    // ASSERT_ macros need a function returning void, and they leave only this helper, not the test
    // that called it.
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // Closing the last connection would normally copy the WAL into the database and delete it;
    // this setting leaves it on disk.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Automatic checkpoints are off as well, so the commit below stays in the WAL.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE app_settings SET value=?1 WHERE key='marker'", -1, &update, nullptr), SQLITE_OK);
    sqlite3_bind_text(update, 1, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
    // The statement must be finalized first: sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(update);
    sqlite3_close(db);
    // Proves the setup worked. With an empty WAL the later checks would pass without testing
    // anything.
    ASSERT_GT(fs::file_size(fs::path(database.string() + "-wal")), 0u);
}

// Entries a rollback moved out of the way ("failed-…") under every work directory.
std::vector<std::string> moved_aside(const fs::path& data_dir) {
    std::vector<std::string> names;
    for (const auto& work : fs::directory_iterator(data_dir)) {
        if (!work.path().filename().string().starts_with(".restore-") || !work.is_directory()) continue;
        for (const auto& entry : fs::directory_iterator(work.path())) {
            if (entry.path().filename().string().starts_with("failed-")) names.push_back(entry.path().filename());
        }
    }
    return names;
}

// Every journal start-up may meet, each met by two starts in a row: the program starts on
// the expected side's data unless the disk shows a swap cut short, the database keeps its
// WAL, nothing goes aside without a replacement, no start leaves a staging folder behind,
// and the backup and sync settings change only when the start applied a restore.
TEST(RestoreJournals, EveryJournalStartsOrStopsOnlyWhereTheDataMayBeHalfSwapped) {
    // The same damaged journal gets one of two texts, depending on whether the disk shows that a
    // swap had begun.
    const std::string corrupt = "恢复日志损坏，未执行恢复，已保留现有数据";  // and start-up goes on
    const std::string corrupt_stopped = "恢复日志损坏，已停止初始化以保护现有数据";
    const std::string no_such_restore = "恢复日志与数据目录中的恢复文件不符，已保留现有数据";
    const std::string went_back = "上次恢复未完成，已回到恢复前的数据";
    // A well-formed UUID that belongs to no work directory, so the refusal comes from the disk and
    // not from the spelling of the token.
    const std::string stray = "6a0a9c35-2f3e-4c0b-9d5e-2e2e2e2e2e2e";
    // What the disk looks like when the journal is met: untouched since the confirmation, with
    // items already saved in "previous", without the work directory, with an empty "previous", or
    // with the journal replaced by a symbolic link.
    enum class Disk { as_confirmed, cut_short, no_work_folder, empty_previous, linked_journal };
    const struct {
        const char* label;
        // A function, because the token is known only once the case has made its preview.
        std::function<std::string(const std::string& token)> journal;
        Disk disk = Disk::as_confirmed;
        std::string error;          // of the first start; empty: applied
        std::string marker;         // the data in use after each start
        bool stops = false;         // start-up keeps the database closed
        bool rolled_back = false;   // finished as a rollback rather than set aside
    } cases[] = {
        {"good", [](const std::string& t) { return R"({"token":")" + t + R"(","phase":"prepared","originals":[]})"; },
         Disk::as_confirmed, "", "before"},
        {"not JSON", [](const std::string&) { return std::string("{"); }, Disk::as_confirmed, corrupt, "current"},
        {"extra key",
         [](const std::string& t) { return R"({"token":")" + t + R"(","phase":"prepared","originals":[],"x":1})"; },
         Disk::as_confirmed, corrupt, "current"},
        {"phase complete",
         [](const std::string& t) { return R"({"token":")" + t + R"(","phase":"complete","originals":[]})"; },
         Disk::as_confirmed, "无法识别恢复阶段，已保留现有数据", "current"},
        {"token abc", [](const std::string&) { return std::string(R"({"token":"abc","phase":"prepared","originals":[]})"); },
         Disk::as_confirmed, "恢复标识已失效", "current"},
        {"foreign item",
         [](const std::string& t) {
             // This name resembles a database side file but is not an accepted item. A journal
             // must not be able to name files of its own choosing for moving.
             return R"({"token":")" + t + R"(","phase":"applying","originals":["qalo-desktop.db-journal"]})";
         },
         Disk::as_confirmed, "恢复日志含非法文件项", "current"},
        {"not JSON over a swap cut short", [](const std::string&) { return std::string("{"); }, Disk::cut_short,
         corrupt_stopped, "current", true},
        {"applying with nothing listed",
         [](const std::string& t) { return R"({"token":")" + t + R"(","phase":"applying","originals":[]})"; },
         Disk::as_confirmed, went_back, "current", false, true},
        {"applying with nothing listed and no work folder",
         [](const std::string& t) { return R"({"token":")" + t + R"(","phase":"applying","originals":[]})"; },
         Disk::no_work_folder, no_such_restore, "current"},
        {"applying with the database listed and nothing saved",
         [](const std::string& t) {
             // The journal lists the database although "previous" is empty, so it was never moved.
             // The rollback must leave the live file where it is.
             return R"({"token":")" + t + R"(","phase":"applying","originals":["qalo-desktop.db"]})";
         },
         Disk::empty_previous, went_back, "current", false, true},
        {"completed for a restore that left no folder",
         [&](const std::string&) { return R"({"token":")" + stray + R"(","phase":"completed","originals":[]})"; },
         Disk::no_work_folder, no_such_restore, "current"},
        {"completed for a preview never swapped in",
         [](const std::string& t) { return R"({"token":")" + t + R"(","phase":"completed","originals":[]})"; },
         Disk::as_confirmed, no_such_restore, "current"},
        {"completed through a link outside the data folder",
         [](const std::string& t) { return R"({"token":")" + t + R"(","phase":"completed","originals":[]})"; },
         Disk::linked_journal, corrupt, "current"},
    };
    for (const auto& c : cases) {
        BackupWorkbench bench;
        bench.add_blob("kept in the backup");
        bench.open().execute("INSERT INTO app_settings(key,value,updated_at) VALUES('marker','before',1)");
        const fs::path archive = create_backup_archive(bench.data, bench.dest, "me").path;
        // Written after the archive was made; the exact bytes are compared later to show whether a
        // start touched the settings.
        save_backup_config(bench.data, bench.dest.string(), true, 60, 7);
        // a device id no fresh UUID can contain, so the check below cannot match by chance
        write_whole(bench.data / "sync-settings.json", R"({"directory":"/shared","enabled":true,"device_id":"old-device"})");
        const std::string backup_settings = read_whole(config_path(bench.data));
        const std::string token = prepare_restore_preview(bench.data, archive);
        confirm_restore(bench.data, token, "恢复备份");
        // From here 'current' can be read only while the database and its WAL are together; losing
        // the WAL would bring 'before' back.
        write_marker_into_wal(bench.data / "qalo-desktop.db", "current");
        const fs::path work = restore_work_dir(bench.data, token);
        const fs::path outside = bench.root / "elsewhere.json";
        switch (c.disk) {
            case Disk::as_confirmed: break;
            case Disk::cut_short:
                fs::create_directories(work / "previous");
                fs::create_directories(work / ("ready-" + token));
                // A single saved item, even an empty one, is evidence on disk that moving had
                // begun, whatever the unreadable journal says.
                write_whole(work / "previous" / "qalo-desktop.db-wal", "");
                break;
            case Disk::no_work_folder: fs::remove_all(work); break;
            case Disk::empty_previous: fs::create_directories(work / "previous"); break;
            case Disk::linked_journal:
                // Case by case the file behind the link holds a well-formed journal, so what
                // remains to refuse is that it is reached through a link.
                write_whole(outside, c.journal(token));
                // A symbolic link cannot be created over an existing name, so the real journal
                // goes first.
                fs::remove(restore_pending_path(bench.data));
                fs::create_symlink(outside, restore_pending_path(bench.data));
                break;
        }
        if (c.disk != Disk::linked_journal) write_whole(restore_pending_path(bench.data), c.journal(token));

        // The second start shows that the first one settled the matter: the same data, and no
        // error repeated unless start-up is being stopped.
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(fmt::format("{}, start {}", c.label, start));
            ApplyOutcome outcome;
            // The two kinds of failure arrive differently: a thrown BackupError means start-up
            // must stop, while outcome.error means it goes on with the current data and has
            // something to report.
            const std::string stopped = error_of([&] { outcome = apply_pending_restore(bench.data); });
            EXPECT_EQ(!stopped.empty(), c.stops) << stopped;
            // No case here has a replacement to swap back, so nothing may be renamed to "failed-".
            EXPECT_EQ(moved_aside(bench.data), std::vector<std::string>{});
            if (c.stops) {
                EXPECT_THAT(stopped, AllOf(StartsWith(c.error), HasSubstr("未打开数据库")));
                const Json note = parse_outside_json(read_whole(restore_failure_path(bench.data)));
                EXPECT_EQ(note["blocked"], true);
                // The journal stays in place, so the second start stops as well, and cancelling is
                // refused because it would drop the record of a half-done swap.
                EXPECT_TRUE(fs::exists(restore_pending_path(bench.data)));
                EXPECT_EQ(error_of([&] { cancel_pending_restore(bench.data); }), "恢复已开始替换数据，不能取消");
                // The checks below open the database, which is exactly what a stopped start must
                // not do.
                continue;
            }
            // Only the first start of the good case applies anything; its second finds no journal
            // and reports neither a restore nor an error.
            EXPECT_EQ(outcome.applied, c.error.empty() && start == 1);
            EXPECT_EQ(outcome.error, start == 1 ? c.error : "");
            EXPECT_EQ(bench.open().query_text("SELECT value FROM app_settings WHERE key='marker'"), c.marker);
            EXPECT_FALSE(fs::exists(restore_pending_path(bench.data)));
            EXPECT_EQ(staging_folders(bench.data), 0);
            // Compares two truths: the settings are unchanged exactly when the case expects an
            // error. In the good case they still differ on the second start, because the first one
            // rewrote them.
            EXPECT_EQ(read_whole(config_path(bench.data)) == backup_settings, !c.error.empty());
            EXPECT_EQ(read_whole(bench.data / "sync-settings.json").find("old-device") != std::string::npos,
                      !c.error.empty());
            if (!c.error.empty()) {
                EXPECT_THAT(read_whole(restore_failure_path(bench.data)), HasSubstr(c.error));
                // A journal that was set aside is kept under the rejected name, whereas a rollback
                // records its end in last-restore.json instead.
                EXPECT_EQ(fs::exists(bench.data / "restore-pending.rejected.json"), !c.rolled_back);
            }
            if (c.rolled_back) {
                EXPECT_EQ(parse_journal(read_whole(bench.data / "last-restore.json")).phase, "rolled_back");
            }
        }
        if (c.disk == Disk::linked_journal) {
            // Setting the link aside must neither rewrite nor remove the file it points to.
            EXPECT_EQ(read_whole(outside), c.journal(token)) << c.label;
        }
        if (!c.error.empty() && !c.stops && !c.rolled_back) {
            // The cancel in the backup section forgets the note and the staged copies.
            cancel_pending_restore(bench.data);
            EXPECT_FALSE(fs::exists(restore_failure_path(bench.data))) << c.label;
            EXPECT_FALSE(fs::exists(bench.data / "restore-pending.rejected.json")) << c.label;
            EXPECT_FALSE(fs::exists(work)) << c.label;
        }
    }
}

// A restore refused after staging stays pending; no start, cancel or discard leaves an
// extraction behind.
TEST_F(RestoreTest, RefusedAttemptsLeaveNoStagedCopies) {
    const std::string token = preview_and_confirm();
    const fs::path work = restore_work_dir(bench.data, token);
    fs::create_directories(work / "previous");
    // A leftover file in "previous" blocks the restore, since saving the current data there could
    // overwrite it.
    write_whole(work / "previous" / "stale", "x");
    for (int start = 1; start <= 3; ++start) {
        // The error repeats at each start because this refusal leaves the journal pending, and
        // each attempt has to remove its own staging folder.
        EXPECT_EQ(apply_pending_restore(bench.data).error, "恢复回滚目录非空，已阻止覆盖");
        EXPECT_EQ(staging_folders(bench.data), 0) << start;
    }
    cancel_pending_restore(bench.data);
    EXPECT_FALSE(fs::exists(work / "incoming"));
    EXPECT_FALSE(fs::exists(work / "source.qalobackup"));
    // Cancelling removes the copies that can be made again from the archive, but never what lies
    // in "previous".
    EXPECT_EQ(read_whole(work / "previous" / "stale"), "x");

    // A work directory holding data moved aside: a discard and a new preview take only its copies.
    fs::create_directories(work / "incoming");
    fs::create_directories(work / "ready-6a0a9c35-2f3e-4c0b-9d5e-1f1f1f1f1f1f");
    // No journal is pending now, so the discard is allowed. It removes the staged copies and keeps
    // the work directory for the sake of "previous".
    discard_restore_preview(bench.data, token);
    EXPECT_EQ(staging_folders(bench.data), 0);
    EXPECT_FALSE(fs::exists(work / "incoming"));
    fs::create_directories(work / "incoming");
    // A new preview has its own token and work directory, yet it also clears the copies an older
    // work directory still holds.
    const std::string other = prepare_restore_preview(bench.data, archive);
    EXPECT_FALSE(fs::exists(work / "incoming"));
    EXPECT_EQ(read_whole(work / "previous" / "stale"), "x");
    EXPECT_TRUE(fs::exists(restore_work_dir(bench.data, other) / "incoming"));
}

// Unpacking is bounded by what the archive could honestly hold, before anything is written.
TEST_F(RestoreTest, PreviewRefusesAnArchiveThatInflatesFarBeyondItsSize) {
    // 80u << 20 is 83,886,080 bytes of zeros, which compress to a tiny fraction of that.
    const std::string zeros(80u << 20, '\0');
    Manifest manifest = read_backup_manifest(archive);
    // The manifest gives the true size and digest, so nothing but the proportion between packed
    // and unpacked size is left to object to.
    manifest.files = {{"qalo-desktop.db", zeros.size(), sha256_hex(zeros)}};
    const fs::path bomb = bench.root / "bomb.qalobackup";
    write_whole(bomb, testing::build_zip({{.name = "manifest.json", .data = manifest_json(manifest)},
                                          {.name = "qalo-desktop.db", .data = zeros}}));
    EXPECT_EQ(error_of([&] { prepare_restore_preview(bench.data, bomb); }),
              "备份包解压后的大小与压缩包不相称，已拒绝恢复");
    for (const auto& entry : fs::directory_iterator(bench.data)) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith(".restore-")));
    }
}

// A start that ended during the swap: the next one puts the previous data back, and
// never overwrites an earlier failed-<item>.
TEST_F(RestoreTest, CrashDuringTheSwapRollsBack) {
    const std::string token = preview_and_confirm();
    bench.open().execute("UPDATE app_settings SET value='current' WHERE key='marker'");
    const fs::path work = restore_work_dir(bench.data, token);
    // Builds by hand the state of a swap cut short: both originals are saved in "previous", the
    // restored database is already in place, and the restored attachments are not.
    fs::create_directories(work / "previous");
    fs::rename(db(), work / "previous" / "qalo-desktop.db");
    fs::rename(bench.data / "attachments", work / "previous" / "attachments");
    fs::copy_file(work / "incoming" / "qalo-desktop.db", db());  // the restored one, half moved in
    // Takes the name the rollback would use first, so it has to find another for the database it
    // moves out of the way.
    write_whole(work / "failed-qalo-desktop.db", "an earlier failure");
    // The phase "applying" together with both names tells the next start what to put back from
    // "previous".
    write_json_atomic(restore_pending_path(bench.data),
                      journal_json({token, "applying", {"qalo-desktop.db", "attachments"}}));

    const ApplyOutcome outcome = apply_pending_restore(bench.data);
    EXPECT_FALSE(outcome.applied);
    EXPECT_FALSE(outcome.error.empty());
    EXPECT_EQ(bench.open().query_text("SELECT value FROM app_settings WHERE key='marker'"), "current");
    EXPECT_EQ(read_whole(bench.data / "attachments" / "blobs" / blob), "kept in the backup");
    EXPECT_EQ(read_whole(work / "failed-qalo-desktop.db"), "an earlier failure");
    // The restored database went aside under the next free name, with "-2" added.
    EXPECT_TRUE(fs::exists(work / "failed-qalo-desktop.db-2"));
    EXPECT_EQ(parse_journal(read_whole(bench.data / "last-restore.json")).phase, "rolled_back");
    EXPECT_FALSE(fs::exists(restore_pending_path(bench.data)));
}

TEST_F(RestoreTest, CleanupIsRetriedUntilItSucceeds) {
    const std::string token = preview_and_confirm();
    const fs::path work = restore_work_dir(bench.data, token);
    ASSERT_TRUE(apply_pending_restore(bench.data).applied);
    // As if the first clean-up had failed: the staged copy is back and the warning stands.
    fs::create_directories(work / "incoming");
    // The warning carries the token, which leads the retry to the right work directory.
    write_json_atomic(bench.data / "restore-cleanup-warning.json", Json{{"token", token}});
    // With the saved data out of sight, the retry must refuse and delete nothing, and the warning
    // stays for another attempt.
    fs::rename(work / "previous", work / "previous-away");
    EXPECT_EQ(error_of([&] { retry_restore_cleanup(bench.data); }), "恢复回滚目录不可用，临时副本暂时保留");
    EXPECT_TRUE(fs::exists(work / "incoming"));
    fs::rename(work / "previous-away", work / "previous");
    // The same call succeeds once "previous" is back, and then removes the warning too.
    retry_restore_cleanup(bench.data);
    EXPECT_FALSE(fs::exists(work / "incoming"));
    EXPECT_FALSE(fs::exists(bench.data / "restore-cleanup-warning.json"));
}

// A key stored on this device goes only to the endpoint it was entered for here: a restored
// connection naming another endpoint, or an account this device does not know, points at no key.
TEST(RestoreProviders, RestoredConnectionsUseAKeyOnlyForAnEndpointConfirmedHere) {
    BackupWorkbench bench;
    {
        Connection db = bench.open();
        for (const char* name : {"a", "b", "c"}) {
            db.execute("INSERT INTO provider_settings(display_name,provider_type,base_url,model,enabled,credential_ref,"
                       "created_at,updated_at) VALUES(?1,'openai',?2,'m',1,?3,1,1)",
                       name, fmt::format("https://{}.example/v1", name), fmt::format("provider-{}", name));
        }
    }
    // The archive holds all three connections with their first endpoints; the live rows are
    // changed only afterwards.
    const fs::path archive = create_backup_archive(bench.data, bench.dest, "me").path;
    {
        Connection db = bench.open();
        // Connection a stays the same, b now names another endpoint than the archive does, and c
        // no longer exists here. Only a may find its key after the restore.
        db.execute("UPDATE provider_settings SET base_url='https://elsewhere.example/v1' WHERE display_name='b'");
        db.execute("DELETE FROM provider_settings WHERE display_name='c'");
    }
    // The store holds a key for all three, c included, so a missing key below comes from the
    // reference in the restored row and not from an empty store.
    MemoryCredentialStore store;
    for (const char* name : {"a", "b", "c"}) {
        write_provider_api_key(store, fmt::format("provider-{}", name), fmt::format("key-{}", name));
    }

    confirm_restore(bench.data, prepare_restore_preview(bench.data, archive), " 恢复备份\n");
    ASSERT_TRUE(apply_pending_restore(bench.data).applied);

    Connection db = bench.open();
    std::set<std::string> accounts;
    const struct {
        const char* name;
        std::optional<std::string> key;
    } cases[] = {{"a", "key-a"}, {"b", std::nullopt}, {"c", std::nullopt}};
    for (const auto& c : cases) {
        Statement row = db.query("SELECT credential_ref,base_url FROM provider_settings WHERE display_name=?1", c.name);
        ASSERT_TRUE(row.step()) << c.name;
        // The endpoint comes from the archive: for b it is the backed-up address again, not the
        // one set later.
        EXPECT_EQ(row.get_text(1), fmt::format("https://{}.example/v1", c.name));
        // For b and c the restored row must refer to an account under which the store holds
        // nothing.
        EXPECT_EQ(read_provider_api_key(store, row.get_text(0)), c.key) << c.name;
        EXPECT_THAT(row.get_text(0), StartsWith("provider-"));
        accounts.insert(row.get_text(0));
    }
    // The references differ from one another, so a key entered later for one connection cannot
    // serve another.
    EXPECT_EQ(accounts.size(), 3u);
    // The keys themselves stay as they were.
    EXPECT_EQ(read_provider_api_key(store, "provider-b"), "key-b");
}

// A start killed at some point of applying: the next start finishes the restore or rolls
// it back, and the data directory is whole either way.
TEST(RestoreCrash, KillDuringApplyLeavesRestoredOrCurrentData) {
    // Delays in microseconds, from none to 30 milliseconds, aim the kill at different points.
    // Where it lands depends on the machine, so the checks must hold for any outcome.
    for (const int delay_us : {0, 300, 1000, 3000, 10000, 30000}) {
        BackupWorkbench bench;
        const std::string blob = bench.add_blob("kept in the backup");
        bench.open().execute("INSERT INTO app_settings(key,value,updated_at) VALUES('marker','before',1)");
        const fs::path archive = create_backup_archive(bench.data, bench.dest, "me").path;
        confirm_restore(bench.data, prepare_restore_preview(bench.data, archive), " 恢复备份\n");
        bench.open().execute("UPDATE app_settings SET value='current' WHERE key='marker'");
        // The live data now differs from the archive in a row and in a file, so a mixture of the
        // two sides would show.
        const std::string later = bench.add_blob("added after the backup");

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit whatever happens, so it runs neither the remaining checks
        // nor the destructors of objects the parent still uses.
        if (child == 0) {
            try {
                apply_pending_restore(bench.data);
            } catch (...) {
            }
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        ::kill(child, SIGKILL);
        // Waiting for the child guarantees that it no longer touches the files when the parent
        // applies. If it had already ended, the kill changed nothing.
        int status = 0;
        ::waitpid(child, &status, 0);

        // Covers three situations: the child had not begun, had stopped midway, or had finished.
        // In the last one there is no journal left and this call does nothing.
        ASSERT_NO_THROW(apply_pending_restore(bench.data)) << delay_us;
        EXPECT_FALSE(fs::exists(restore_pending_path(bench.data))) << delay_us;
        Connection db = bench.open();
        EXPECT_EQ(db.query_text("PRAGMA integrity_check"), "ok") << delay_us;
        const fs::path blobs = bench.data / "attachments" / "blobs";
        EXPECT_EQ(read_whole(blobs / blob), "kept in the backup") << delay_us;
        const auto marker = db.query_text("SELECT value FROM app_settings WHERE key='marker'");
        // The marker names the side in use and the blob folder must agree: 'before' goes without
        // the later blob, 'current' with it.
        if (marker == "before") {
            EXPECT_FALSE(fs::exists(blobs / later)) << delay_us;
        } else {
            EXPECT_EQ(marker, "current") << delay_us;
            EXPECT_EQ(read_whole(blobs / later), "added after the backup") << delay_us;
        }
    }
}

}  // namespace
}  // namespace qalo::backup
