/*
 * Tests the import of material files into a folder of blobs named by content digest, and the
 * maintenance run that clears up after it. An import takes a source path and an expert, copies the
 * bytes through a stage file, and ends with one blob per content and one material row per expert
 * and content. The tests compare what has to agree afterwards: the files in the folder, the rows
 * in material_blobs and kol_materials, and a journal that is empty again. Some of them plant a
 * half-finished or blocked state by hand and expect maintenance to finish from there.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "materials/material_fixture.hpp"
#include "materials/material_rows.hpp"
#include "materials/store_lock.hpp"
#include "support/refusal.hpp"
#include "util/coded_error.hpp"
#include "util/hash.hpp"

namespace qalo {
namespace {

using testing::MaterialFixture;

TEST(BlobStore, ExtensionsAndMediaTypes) {
    // The extension is what follows the last dot, in lower case. It falls back to bin when nothing
    // follows the dot, when the only dot is the first character, or when it holds an underscore or
    // a non-ASCII letter. Length counts too: the name ending in t has 20 letters and is kept, the
    // one ending in u has 21 and is not.
    const std::pair<const char*, const char*> cases[] = {
        {"Report.PDF", "pdf"}, {"archive.tar.gz", "gz"}, {"README", "bin"}, {"x.doc_x", "bin"},
        {"trailing.", "bin"},  {".gitignore", "bin"},    {"a.abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
        {"a.abcdefghijklmnopqrstu", "bin"}, {"a.dóc", "bin"}, {"Photo.JPEG", "jpeg"},
    };
    for (const auto& [name, extension] : cases) EXPECT_EQ(blob_extension(name), extension) << name;
    EXPECT_EQ(media_type_for_extension("jpeg"), "image/jpeg");
    // htm is a usable extension without a media type of its own, so it ends at the same generic
    // type as bin.
    EXPECT_EQ(media_type_for_extension("htm"), "application/octet-stream");
    EXPECT_EQ(media_type_for_extension("bin"), "application/octet-stream");
}

TEST(BlobStore, SameContentIsStoredOnceUnderItsFirstName) {
    MaterialFixture f;
    const std::string bytes = "expert said so";
    const std::string hash = sha256_hex(bytes);
    const Json first = f.import(f.write("Notes.TXT", bytes));
    EXPECT_EQ(first["filename"], "Notes.TXT");
    EXPECT_EQ(first["status"], "queued");
    EXPECT_EQ(first["media_type"], "text/plain");
    EXPECT_EQ(first["byte_size"], 14);
    EXPECT_EQ(f.import(f.write("again.txt", bytes)), first);  // same expert: the same row
    // A second expert gets a row of its own but shares the blob. The media type therefore still
    // follows the .txt of the first import, not the .md of this one.
    const Json other = f.import(f.write("copy.md", bytes), f.add_expert("李"));
    EXPECT_NE(other["id"], first["id"]);
    EXPECT_EQ(other["media_type"], "text/plain");
    EXPECT_EQ(f.blob_files(), std::vector<std::string>{hash + ".txt"});
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_blobs"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_import_journal"), 0);

    // No extension: ".bin", never a bare dot; an empty file is content like any other.
    const Json empty = f.import(f.write("notes", ""));
    EXPECT_EQ(empty["blob_hash"], sha256_hex(""));
    EXPECT_EQ(empty["byte_size"], 0);
    const auto names = f.blob_files();
    // Two blobs exist by now and their digests decide which comes first, so the name is searched
    // for, not expected at a position.
    EXPECT_NE(std::find(names.begin(), names.end(), sha256_hex("") + ".bin"), names.end());
}

// Files of one import share a flush and a registration: the same content under two
// names lands once, a refused file does not stop the rest, nothing stays behind.
TEST(BlobStore, OneImportOfManyFilesStoresEachContentOnce) {
    MaterialFixture f;
    const std::string same = sha256_hex("same");
    const std::string other = sha256_hex("other");
    const std::vector<std::string> paths{f.write("a.txt", "same"), f.write("b.md", "same"),
                                         (f.files / "missing.txt").string(), f.write("c.pdf", "other"), "relative.txt"};
    const Json summary = run_import_kol_materials(f.store, database_path(), f.expert, paths);
    // Five paths go in and three are saved: the list has an entry for each accepted path, not for
    // each stored blob, so the row of a.txt appears again for b.md.
    ASSERT_EQ(summary["saved"].size(), 3u);
    EXPECT_EQ(summary["saved"][0], summary["saved"][1]);
    EXPECT_EQ(summary["saved"][2]["blob_hash"], other);
    // Failures come in the order of the paths, each with the bare file name and not the folder it
    // was in.
    EXPECT_EQ(summary["failed"], Json::parse(R"([
        {"filename": "missing.txt", "error": "资料文件访问失败，请检查磁盘空间或文件占用",
         "failure": {"code": "materials.file_access_failed", "params": {}, "text": "资料文件访问失败，请检查磁盘空间或文件占用"}},
        {"filename": "relative.txt", "error": "请选择普通文件",
         "failure": {"code": "materials.not_regular_file", "params": {}, "text": "请选择普通文件"}}])"));
    // The names are expected in sorted order, which depends on the two digests; min and max give
    // that order without anyone having to know them.
    EXPECT_EQ(f.blob_files(), (std::vector<std::string>{std::min(same + ".txt", other + ".pdf"),
                                                         std::max(same + ".txt", other + ".pdf")}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_import_journal"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_blobs"), 2);
}

// The store copies inside the kernel where it can and through a buffer across file
// systems (tmpfs to disk); either way the name is the digest of the stored bytes.
TEST(BlobStore, ContentAboveOneBufferArrivesWholeFromAnyFileSystem) {
    MaterialFixture f;
    // The 17 extra bytes keep the length from being a multiple of a usual buffer size, so the last
    // piece of a buffered copy is a short one.
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    // The bytes vary with their position, so a piece that is lost, repeated or out of order shows
    // in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::vector<std::filesystem::path> folders{f.files};
    // On Linux this is normally a tmpfs. Where it does not exist, only the fixture folder is
    // tried.
    if (std::filesystem::is_directory("/dev/shm")) folders.push_back("/dev/shm");
    for (std::size_t n = 0; n < folders.size(); ++n) {
        bytes[0] = static_cast<char>(n);  // a new content per folder, so each is really copied
        // The shared memory folder belongs to the whole machine; the process id keeps test runs at
        // the same time from using one name.
        const auto source = folders[n] / fmt::format("qalo-import-{}-{}.bin", ::getpid(), n);
        { std::ofstream(source, std::ios::binary) << bytes; }
        const Json row = f.import(source.string());
        std::filesystem::remove(source);
        EXPECT_EQ(row["blob_hash"], sha256_hex(bytes)) << folders[n];
        std::ifstream stored(f.store.attachments / "blobs" / (sha256_hex(bytes) + ".bin"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), bytes) << folders[n];
    }
}

TEST(BlobStore, RefusesWhatIsNoRegularUserFile) {
    MaterialFixture f;
    const std::string real = f.write("real.txt", "x");
    std::filesystem::create_symlink(real, f.files / "link.txt");
    std::filesystem::create_directories(f.files / "folder");
    const Json stored = f.import(real);
    const std::string blob = (f.store.attachments / "blobs" / (stored["blob_hash"].get<std::string>() + ".txt")).string();
    // The same stored file, spelled with a detour through "..", has to be recognised as part of
    // the store as well.
    const std::string via_dots = (f.store.attachments / "blobs" / ".." / "blobs").string() + "/" +
                                 stored["blob_hash"].get<std::string>() + ".txt";
    const struct {
        std::string path;
        const char* error;
        const char* code;
    } cases[] = {
        {"relative.txt", "请选择普通文件", "materials.not_regular_file"},
        {(f.files / "link.txt").string(), "请选择普通文件", "materials.not_regular_file"},
        {(f.files / "folder").string(), "请选择普通文件", "materials.not_regular_file"},
        {(f.files / "missing.txt").string(), "资料文件访问失败，请检查磁盘空间或文件占用", "materials.file_access_failed"},
        {blob, "请选择工作文件，不能重复导入应用内部存储", "materials.store_file_chosen"},
        {via_dots, "请选择工作文件，不能重复导入应用内部存储", "materials.store_file_chosen"},
    };
    for (const auto& c : cases) {
        // Each path is imported twice, here for the message and below for the code. That works
        // only as long as a refusal leaves nothing behind, and the count after the loop still
        // finds the single row of real.txt.
        EXPECT_EQ(f.import_error(c.path), c.error) << c.path;
        const auto refused = testing::coded_failure_of([&] { f.import(c.path); });
        ASSERT_TRUE(refused) << c.path;
        EXPECT_EQ(refused->code(), c.code) << c.path;
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_materials"), 1);

    // A deleted expert gets nothing; the journal entry goes at the next maintenance.
    const std::int64_t gone = f.add_expert("gone");
    // The expert is removed straight from the table, so the import meets an id that was valid a
    // moment ago.
    f.db.execute("DELETE FROM kol_experts WHERE id=?1", gone);
    try {
        f.import(f.write("later.txt", "later"), gone);
        ADD_FAILURE() << "imported for a deleted expert";
    } catch (const Refusal& e) {
        EXPECT_STREQ(e.what(), "专家已删除，请重新选择");
    }
    EXPECT_EQ(run_material_maintenance(f.db, f.store), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_import_journal"), 0);
    // Only the blob of real.txt is left, so nothing of later.txt survives the maintenance run.
    EXPECT_EQ(f.blob_files().size(), 1u);
}

TEST(BlobStore, LinkedStoreFolderIsRefused) {
    MaterialFixture f;
    // Only the parent is created: the link itself has to take the name of the attachments folder,
    // and creating it would fail if that name were in use.
    std::filesystem::create_directories(f.store.attachments.parent_path());
    std::filesystem::create_directories(f.env.dir.path() / "elsewhere");
    std::filesystem::create_directory_symlink(f.env.dir.path() / "elsewhere", f.store.attachments);
    EXPECT_EQ(f.import_error(f.write("a.txt", "a")), "应用写入路径包含符号链接或目录联接，已阻止操作");
}

TEST(BlobStore, MaintenanceFinishesEveryJournalState) {
    MaterialFixture f;
    const Json kept = f.import(f.write("kept.txt", "kept"));
    const std::string kept_name = kept["blob_hash"].get<std::string>() + ".txt";
    const auto blobs = f.store.attachments / "blobs";
    // Puts a file into the blob folder without telling the journal or the other tables.
    const auto touch = [&](const std::string& name) { std::ofstream(blobs / name) << "partial"; };
    // Stopped during the copy; content already stored; renamed but not registered.
    touch("import-00000000-0000-4000-8000-000000000001.part");
    touch("import-00000000-0000-4000-8000-000000000002.part");
    touch("import-00000000-0000-4000-8000-000000000003.part");
    touch("orphan.txt");
    // Entry 1 has a stage file and no destination, entry 2 names the registered blob of kept.txt,
    // entry 3 names orphan.txt, which has no blob row, and entry 4 has no file at all. Maintenance
    // has to remove the three stage files and orphan.txt, keep the blob of entry 2, and take the
    // missing file of entry 4 as done.
    f.db.execute("INSERT INTO material_import_journal (stage, destination, created_at) VALUES "
                 "('import-00000000-0000-4000-8000-000000000001.part', NULL, 1), "
                 "('import-00000000-0000-4000-8000-000000000002.part', ?1, 1), "
                 "('import-00000000-0000-4000-8000-000000000003.part', 'orphan.txt', 1), "
                 "('import-00000000-0000-4000-8000-000000000004.part', NULL, 1)",
                 kept_name);
    EXPECT_EQ(run_material_maintenance(f.db, f.store), 0);
    EXPECT_EQ(f.blob_files(), std::vector<std::string>{kept_name});
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_import_journal"), 0);

    // A bad stored name stops the run and changes nothing.
    f.db.execute("INSERT INTO material_import_journal (stage, created_at) VALUES ('../escape', 1)");
    // Joined to the blob folder, this name would point outside of it, so the run throws and the
    // entry stays in the table.
    EXPECT_THROW(run_material_maintenance(f.db, f.store), Refusal);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_import_journal"), 1);
}

TEST(BlobStore, AnUndeletableOrphanIsCountedAndRetried) {
    MaterialFixture f;
    const Json row = f.import(f.write("a.txt", "a"));
    const std::string name = row["blob_hash"].get<std::string>() + ".txt";
    const auto path = f.store.attachments / "blobs" / name;
    // With its material row gone, nothing refers to the blob any more and maintenance will try to
    // delete it.
    f.db.execute("DELETE FROM kol_materials");
    // A folder in its place cannot be unlinked (root ignores permissions).
    std::filesystem::remove(path);
    // The inner folder matters: an empty directory could still be removed by a plain filesystem
    // remove, a filled one cannot.
    std::filesystem::create_directories(path / "held");
    // The result counts the blobs that could not be deleted. Their rows stay, with the reason in
    // cleanup_error, so that the next run finds them again.
    EXPECT_EQ(run_material_maintenance(f.db, f.store), 1);
    EXPECT_EQ(f.db.query_text("SELECT cleanup_error FROM material_blobs").value_or(""),
              "文件被占用或无法访问，将在下次维护时重试");
    EXPECT_EQ(count_pending_cleanup(f.db), 1);
    std::filesystem::remove_all(path);
    // The path no longer exists at all. A missing file counts as deleted, so the row goes too.
    EXPECT_EQ(run_material_maintenance(f.db, f.store), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_blobs"), 0);
}

TEST(BlobStore, ImportsWaitForTheStoreLockAndABrokenLockRefuses) {
    MaterialFixture f;
    const std::string path = f.write("a.txt", "a");
    std::atomic<bool> done{false};
    // Declared outside the block because it can be joined only after the lock is released; a join
    // inside would wait for a thread that waits for this very lock.
    std::thread importer;
    {
        auto hold = materials::material_store_lock().acquire();
        // Checked before the thread starts: a fatal assertion returns from the test, and
        // destroying a std::thread that is still joinable ends the process.
        ASSERT_TRUE(hold.has_value());
        importer = std::thread([&] {
            try {
                // The importer uses a connection of its own, since the test thread queries through
                // f.db in the meantime.
                Connection own = open_database(database_path());
                import_material_file(own, f.store, f.expert, path);
                done = true;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        // Gives the importer time to reach the lock. On a slow machine the checks below may prove
        // less, but the delay cannot make them fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done);
        // The lock comes before the journal entry, so a waiting import has not written anything
        // yet.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_import_journal"), 0);
    }
    importer.join();
    EXPECT_TRUE(done);

    try {
        // The exception destroys the hold during unwinding, and a lock given up that way stays
        // broken: imports and maintenance refuse from then on.
        auto hold = materials::material_store_lock().acquire();
        throw std::runtime_error("crash");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(f.import_error(f.write("b.txt", "b")), "资料存储暂不可用");
    EXPECT_THROW(run_material_maintenance(f.db, f.store), Refusal);
    // The broken state outlives the scope that caused it, so without the reset later tests in this
    // process would be refused too.
    materials::material_store_lock().reset_for_test();
}

// A child process imports a large file and is killed at some point of the copy or
// the registration: afterwards the store holds the whole blob or nothing, and one
// maintenance run leaves no stage file and no journal entry.
TEST(BlobStore, KillDuringImportLeavesAWholeBlobOrNothing) {
    MaterialFixture f;
    const std::string bytes(24 * 1024 * 1024, 'q');
    const std::string hash = sha256_hex(bytes);
    const std::string path = f.write("big.dat", bytes);
    const auto blobs = f.store.attachments / "blobs";
    // The loop below lists this folder, perhaps before the child has created it, and a directory
    // iterator throws on a missing path.
    std::filesystem::create_directories(blobs);
    // The waits spread the kill from the first sight of a stage file to 80 ms later, so it can
    // fall into the copy, the registration or the time after both.
    for (const int delay_ms : {0, 2, 10, 30, 80}) {
        // Dropping the row and then running maintenance removes the blob of the previous round;
        // otherwise the child would find its content already stored.
        f.db.execute("DELETE FROM kol_materials");
        run_material_maintenance(f.db, f.store);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // No exception may leave the child, or a second process would go on running the tests.
            // It ends through _exit, which skips destructors and so leaves the fixture to the
            // parent.
            try {
                Connection own = open_database(database_path());
                import_material_file(own, f.store, f.expert, path);
            } catch (...) {
            }
            ::_exit(0);
        }
        // Wait for the stage file, then a little more.
        for (int i = 0; i < 2000; ++i) {
            bool staged = false;
            for (const auto& entry : std::filesystem::directory_iterator(blobs)) {
                staged = staged || entry.path().extension() == ".part";
            }
            if (staged) break;
            // After 2000 rounds, 0.4 s of sleep or somewhat more, the kill happens anyway. A stage
            // file that came and went between two looks is therefore no failure.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        // The wait makes sure that the child is really gone before maintenance looks at its files,
        // and it leaves no zombie process.
        int status = 0;
        ::waitpid(child, &status, 0);

        EXPECT_EQ(run_material_maintenance(f.db, f.store), 0) << delay_ms;
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_import_journal"), 0);
        const auto files = f.blob_files();
        const std::int64_t materials = f.count("SELECT COUNT(*) FROM kol_materials");
        // Both outcomes are right at any delay, as the kill may come before or after the
        // registration. What counts is that rows and files tell the same story.
        if (materials == 1) {
            ASSERT_EQ(files, std::vector<std::string>{hash + ".dat"}) << delay_ms;
            // The name alone would also fit a blob that was cut short, so the size is compared
            // with the 24 MiB of the source.
            EXPECT_EQ(std::filesystem::file_size(blobs / files.front()), bytes.size());
        } else {
            EXPECT_TRUE(files.empty()) << delay_ms << " " << (files.empty() ? "" : files.front());
            EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_blobs"), 0);
        }
    }
}

}  // namespace
}  // namespace qalo
