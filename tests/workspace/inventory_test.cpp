/*
 * Checks the workspace scan, the rule for ignored names and the folder walk against real files and
 * a real database. Tests write files with chosen times, scan, and compare the returned counts with
 * the rows of workspace_file_state and activity_events. Those inventory rows carry over from one
 * scan to the next, so the order of writes, deletions and scans decides which changes are found.
 * Dedupe keys built from path, time and size decide whether a change is recorded again. The
 * remaining tests cover links, unreadable folders, batching and the limit on the number of files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "db/error.hpp"
#include "util/time.hpp"
#include "workspace/folder_fixture.hpp"
#include "workspace/inventory.hpp"
#include "workspace/walk.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo::testing {
namespace {

// The fixture keeps ws and root fixed within a test, so repeated calls to scan() continue the same
// inventory.
class InventoryScan : public FolderFixture {
protected:
    WorkspaceScanResult scan() { return scan_workspace_inventory(own(), ws, root.string()); }

    // Filters on one event type. The query answers newest first, so the result is reversed and
    // at(0) is the earliest event.
    std::vector<ActivityEvent> events(const std::string& type) {
        ActivityQuery query;
        query.event_type = type;
        auto found = query_activity_events(conn, query);
        std::reverse(found.begin(), found.end());  // oldest first
        return found;
    }
    // Tests index into this list, so they depend on its path order: a.txt, b.txt, then sub/c.txt.
    std::vector<WorkspaceFileState> rows() { return query_workspace_file_states(conn, ws); }
    std::int64_t event_count() { return count("SELECT COUNT(*) FROM activity_events"); }
};

std::vector<std::string> relative_paths(const WorkspaceWalk& walk) {
    std::vector<std::string> out;
    for (const auto& file : walk.files) out.push_back(file.relative_path);
    return out;
}

TEST_F(InventoryScan, FirstScanRecordsOneBaselineAndFillsTheInventorySilently) {
    // The sizes 2, 3 and 1 and the times all differ, so a value stored in the wrong row would
    // show.
    write("a.txt", "aa", 1000);
    write("b.txt", "bbb", 2000);
    write("sub/c.txt", "c", 3000);

    const WorkspaceScanResult result = scan();
    const Json json = to_json(result);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // The sequence is compared as well as the names. It is not alphabetical, so it depends on Json
    // keeping insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"workspace_id", "scanned", "baseline_count", "created", "modified",
                                              "deleted", "skipped", "warning", "first_scan", "scanned_at"}));
    EXPECT_EQ(json["workspace_id"], ws);
    EXPECT_EQ(json["scanned"], 3);
    EXPECT_EQ(json["baseline_count"], 3);
    // The three files count towards the baseline and not as created, because there was no earlier
    // inventory to compare with.
    EXPECT_EQ(json["created"], 0);
    EXPECT_EQ(json["warning"], nullptr);
    EXPECT_EQ(json["first_scan"], true);

    // One event stands for the whole first scan, with no file.created event per file.
    ASSERT_EQ(event_count(), 1);
    const ActivityEvent baseline = events("workspace.baseline").at(0);
    EXPECT_EQ(baseline.display_text, "工作目录基线：3 个文件，跳过 0 个");
    EXPECT_EQ(baseline.metadata_json, R"({"skipped":0,"source":"baseline","warning":null})");
    // The key holds the workspace id and no time, so a second baseline of this workspace would
    // have the same key.
    EXPECT_EQ(baseline.dedupe_key, fmt::format("workspace.baseline|{}", ws));
    EXPECT_EQ(baseline.workspace_id, ws);
    EXPECT_EQ(baseline.entity_type, "file");
    EXPECT_EQ(baseline.path, std::nullopt);
    EXPECT_EQ(baseline.work_id, std::nullopt);

    const auto stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].path, path_of("a.txt"));
    EXPECT_EQ(stored[2].path, path_of("sub/c.txt"));
    EXPECT_EQ(stored[1].modified_at, 2000);
    EXPECT_EQ(stored[1].size, 3);
    EXPECT_GT(stored[2].seen_at, 0);
}

TEST_F(InventoryScan, RescanRecordsEachChangeWithASummaryAndRefreshesEveryRow) {
    write("a.txt", "aa", 1000);
    write("b.txt", "bbb", 2000);
    write("c.txt", "abc", 3000);
    scan();
    // Ages every row, so that the check at the end can tell whether unchanged files were refreshed
    // too.
    conn.execute("UPDATE workspace_file_state SET seen_at = 1");

    write("sub/new.txt", "new", 4000);
    // Only the time moves; the size stays 3, so the time alone must be enough to report a
    // modification.
    set_mtime(root / "b.txt", 2500);
    write("c.txt", "xyz", 3000);  // same size and time: unseen
    // Taken before the scan, so a row it refreshes cannot have a smaller seen_at.
    const std::int64_t before = unix_now();
    const WorkspaceScanResult result = scan();
    EXPECT_FALSE(result.first_scan);
    // Of the four files, sub/new.txt is created, b.txt is modified, and a.txt and c.txt count as
    // unchanged.
    EXPECT_EQ(result.scanned, 4u);
    EXPECT_EQ(result.created, 1u);
    EXPECT_EQ(result.modified, 1u);
    EXPECT_EQ(result.deleted, 0u);

    const auto created = events("file.created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].display_text, "新建文件 sub/new.txt");
    EXPECT_EQ(created[0].path, path_of("sub/new.txt"));
    EXPECT_EQ(created[0].metadata_json, R"({"source":"reconcile"})");
    // The key ends in the file's time and size, here 4000 and the 3 bytes of "new", so a later
    // state of the same path gets a different key.
    EXPECT_EQ(created[0].dedupe_key,
              fmt::format("reconcile|{}|file.created|{}|4000|3", ws, path_of("sub/new.txt")));
    const auto modified = events("file.modified");
    ASSERT_EQ(modified.size(), 1u);
    EXPECT_EQ(modified[0].display_text, "修改文件 b.txt");
    EXPECT_EQ(modified[0].dedupe_key, fmt::format("reconcile|{}|file.modified|{}|2500|3", ws, path_of("b.txt")));

    const auto summary = events("workspace.reconcile");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].display_text, "工作目录扫描：新增 1，修改 1，删除 0，跳过 0");
    EXPECT_EQ(summary[0].metadata_json,
              R"({"created":1,"deleted":0,"modified":1,"skipped":0,"source":"reconcile","warning":null})");
    // The summary key ends in its timestamp in whole seconds, so summaries of one workspace differ
    // only from one second to the next.
    EXPECT_EQ(summary[0].dedupe_key, fmt::format("workspace.reconcile|{}|{}", ws, summary[0].timestamp));
    EXPECT_EQ(summary[0].path, std::nullopt);

    const auto stored = rows();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[1].modified_at, 2500);
    for (const auto& row : stored) EXPECT_GE(row.seen_at, before) << row.path;
}

TEST_F(InventoryScan, TheSameDeletionIsRecordedOnce) {
    write("a.txt", "aaa", 1000);
    write("keep.txt", "k", 1000);
    scan();

    fs::remove(root / "a.txt");
    EXPECT_EQ(scan().deleted, 1u);
    auto deleted = events("file.deleted");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].display_text, "删除文件 a.txt");
    EXPECT_EQ(deleted[0].path, path_of("a.txt"));
    // The file is gone by now, so the time 1000 and size 3 in the key come from its inventory row.
    EXPECT_EQ(deleted[0].dedupe_key, fmt::format("reconcile|{}|file.deleted|{}|1000|3", ws, path_of("a.txt")));

    write("a.txt", "aaa", 1000);  // restored with the same time and size
    // The earlier deletion removed the row, so the restored file counts as created although its
    // time and size are the old ones.
    EXPECT_EQ(scan().created, 1u);
    EXPECT_EQ(rows().size(), 2u);

    fs::remove(root / "a.txt");
    // This deletion yields the same key as the first one, so it is neither counted nor recorded,
    // yet the row is still removed.
    EXPECT_EQ(scan().deleted, 0u);
    EXPECT_EQ(events("file.deleted").size(), 1u);
    EXPECT_EQ(rows().size(), 1u);

    // The single-event writer answers the same way.
    const std::string key = *deleted[0].dedupe_key;
    // The key alone decides: the text "x" differs from the recorded event and the call is still
    // refused, while a longer key is accepted.
    EXPECT_FALSE(record_file_event_once(conn, "file.deleted", ws, path_of("a.txt"), "x", "{}", key));
    EXPECT_TRUE(record_file_event_once(conn, "file.deleted", ws, path_of("a.txt"), "x", "{}", key + "|other"));
}

TEST(IgnoreRule, NamesAndExtensions) {
    // Names starting with "~$" are ignored, as are desktop.ini and Thumbs.db in exactly this
    // spelling, and the extensions .tmp and .swp in any letter case. Only the last extension
    // counts, so a.tmp.txt stays. A name such as .tmp is all stem and has no extension, so it
    // stays as well. A trailing slash does not hide the extension of x.tmp.
    const struct {
        const char* path;
        bool ignored;
    } cases[] = {
        {"/w/~$report.docx", true}, {"/w/desktop.ini", true}, {"/w/Thumbs.db", true},  {"/w/a.TMP", true},
        {"/w/b.swp", true},         {"/w/.notes.SwP", true},  {"/w/x.tmp", true},      {"/w/x.tmp/", true},
        {"/w/Desktop.ini", false},  {"/w/thumbs.db", false},  {"/w/.tmp", false},      {"/w/a.tmp.txt", false},
        {"/w/tmp", false},          {"/w/~report", false},    {"/w/.hidden", false},   {"/w/a.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ignored_workspace_file(c.path), c.ignored) << c.path;
}

TEST_F(InventoryScan, WalkLeavesOutIgnoredNamesAndWholeIgnoredFolders) {
    // inner.txt has an ordinary name and is left out only because its folder x.tmp is ignored.
    for (const char* name : {"~$report.docx", "desktop.ini", "Thumbs.db", "a.TMP", "b.swp", "x.tmp/inner.txt",
                             "Desktop.ini", "thumbs.db", ".hidden/.env"}) {
        write(name, "x");
    }
    const WorkspaceWalk walk = walk_workspace_files(root.string(), ws);
    // The expected order is by byte value: a dot sorts before capitals, and capitals before small
    // letters.
    EXPECT_EQ(relative_paths(walk), (std::vector<std::string>{".hidden/.env", "Desktop.ini", "thumbs.db"}));
    // Ignored files are not counted as skipped; that count is for what could not be read.
    EXPECT_EQ(walk.skipped, 0u);
    EXPECT_EQ(walk.files[0].workspace_id, ws);
}

TEST_F(InventoryScan, LinksAreNeitherFollowedNorSkippedAndTheRootIsCanonical) {
    write("real/f.txt", "x");
    fs::create_directory_symlink(root / "real", root / "folder_link");
    fs::create_symlink(root / "real" / "f.txt", root / "file_link");
    fs::create_symlink(root / "missing", root / "dangling");
    // The alias lies outside root and points at it, so the walk below starts through a link and
    // with a trailing slash.
    fs::create_directory_symlink(root, env.dir.path() / "alias");

    const WorkspaceWalk walk = walk_workspace_files((env.dir.path() / "alias").string() + "/", ws);
    // f.txt is reachable directly, through folder_link and through file_link, but is listed once,
    // under its real path. The dangling link adds neither a file nor a skip.
    ASSERT_EQ(walk.files.size(), 1u);
    EXPECT_EQ(walk.files[0].path, path_of("real/f.txt"));
    EXPECT_EQ(walk.files[0].relative_path, "real/f.txt");
    EXPECT_EQ(walk.skipped, 0u);
    EXPECT_EQ(walk.warning, std::nullopt);
}

TEST_F(InventoryScan, AnUnusableRootWritesNothing) {
    write("plain.txt", "x");
    // A missing root reports the system's error, while an existing plain file gets a message of
    // its own.
    const struct {
        fs::path root;
        std::string error;
    } cases[] = {
        {root / "missing", "io error: No such file or directory (os error 2)"},
        {root / "plain.txt", "io error: 工作目录不可读或不是目录"},
    };
    for (const auto& c : cases) {
        try {
            scan_workspace_inventory(own(), ws, c.root.string());
            // Records the failure and goes on, so the second case still runs when the first one
            // does not throw.
            ADD_FAILURE() << c.root;
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), DbError::Kind::Io);
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_EQ(event_count(), 0);
    EXPECT_TRUE(rows().empty());
}

TEST_F(InventoryScan, AnUnreadableFolderIsSkippedAndTheRestScanned) {
    // Permission bits do not stop root, so the folder below would be readable and the counts would
    // differ.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    write("ok.txt", "x");
    write("locked/secret.txt", "x");
    ::chmod((root / "locked").c_str(), 0);
    // The folder is closed for this one call and opened again before any check runs, so a failing
    // check cannot leave it locked.
    const WorkspaceScanResult result = scan();
    ::chmod((root / "locked").c_str(), 0755);
    EXPECT_EQ(result.scanned, 1u);
    // The locked folder counts as one skip; the file inside it is not known to the scan and is not
    // counted.
    EXPECT_EQ(result.skipped, 1u);
    EXPECT_EQ(result.warning, "有 1 个目录或文件无法读取");
    EXPECT_EQ(events("workspace.baseline").at(0).metadata_json,
              R"({"skipped":1,"source":"baseline","warning":"有 1 个目录或文件无法读取"})");
}

TEST_F(InventoryScan, TwoRescansInOneSecondShareOneSummary) {
    write("a.txt", "a");
    // Uses up the first scan, which records a baseline; the scans in the loop are rescans and
    // record summaries.
    scan();
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::int64_t second = unix_now();
        const WorkspaceScanResult first = scan();
        // The attempt number is part of the name, so each attempt has a file that is new to the
        // second scan.
        write(fmt::format("new{}.txt", attempt), "n");
        const WorkspaceScanResult again = scan();
        if (unix_now() != second) continue;  // straddled a second boundary: try again
        EXPECT_EQ(first.created, 0u);
        EXPECT_EQ(again.created, 1u);
        std::vector<ActivityEvent> in_second;
        // Earlier attempts leave summaries of their own, so only those of the current second are
        // compared.
        for (const ActivityEvent& e : events("workspace.reconcile")) {
            if (e.timestamp == second) in_second.push_back(e);
        }
        ASSERT_EQ(in_second.size(), 1u);
        // The text still says 0 created although the second scan found one file: both summaries
        // have the same key, and the first one stays.
        EXPECT_EQ(in_second[0].display_text, "工作目录扫描：新增 0，修改 0，删除 0，跳过 0");
        return;
    }
    FAIL() << "no two scans fell into one second";
}

TEST_F(InventoryScan, BatchesLetOtherCommandsInAndKeepTheResults) {
    for (int i = 0; i < 10; ++i) write(fmt::format("f{}.txt", i), "x", 1000);
    WatchedSession watched("SELECT COUNT(*) FROM workspace_file_state", 3);
    const WorkspaceScanResult first = scan_workspace_inventory(watched.session, ws, root.string());
    EXPECT_EQ(first.scanned, 10u);
    // Another thread read the table between batches and saw the committed progress.
    EXPECT_EQ(watched.seen, (std::vector<std::int64_t>{0, 3, 6, 9}));
    EXPECT_EQ(events("workspace.baseline").size(), 1u);

    // Files 0 to 3 are removed and 4 to 6 get a new time, while 7 to 9 stay as they are. Four
    // deletions do not fit into one batch of three, so both kinds of change together span several
    // batches.
    for (int i = 0; i < 4; ++i) fs::remove(root / fmt::format("f{}.txt", i));
    for (int i = 4; i < 7; ++i) set_mtime(root / fmt::format("f{}.txt", i), 2000);
    conn.execute("UPDATE workspace_file_state SET seen_at = 1");
    const std::int64_t before = unix_now();
    const WorkspaceScanResult second = scan_workspace_inventory(watched.session, ws, root.string());
    EXPECT_EQ(second.modified, 3u);
    EXPECT_EQ(second.deleted, 4u);
    EXPECT_EQ(events("file.modified").size(), 3u);
    EXPECT_EQ(events("file.deleted").size(), 4u);
    // The batches are committed separately, but the scan as a whole still gives a single summary
    // with the totals.
    ASSERT_EQ(events("workspace.reconcile").size(), 1u);
    EXPECT_EQ(events("workspace.reconcile")[0].display_text, "工作目录扫描：新增 0，修改 3，删除 4，跳过 0");
    ASSERT_EQ(rows().size(), 6u);
    for (const auto& row : rows()) EXPECT_GE(row.seen_at, before);
}

// 50,001 files in two folders walked side by side: the walk stops at 50,000 and one
// stored file stays unreached.
TEST_F(InventoryScan, ALimitCutWalkKeepsWhatItDidNotReach) {
    constexpr int files = 50'001;
    // Even numbers give 25,001 files and odd ones 25,000. Five digits with leading zeros keep the
    // name order equal to the number order.
    const auto name_of = [](int i) { return fmt::format("deep/{}/f{:05}.txt", i % 2 ? "odd" : "even", i); };
    fs::create_directories(root / "deep" / "odd");
    fs::create_directories(root / "deep" / "even");
    for (int i = 0; i < files; ++i) {
        // Creates an empty file, so its size matches the 0 stored for it below.
        const int fd = ::creat(path_of(name_of(i)).c_str(), 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const WorkspaceScanResult first = scan();
    EXPECT_EQ(first.scanned, 50'000u);
    EXPECT_EQ(first.warning, "扫描已达到 50000 个文件上限，结果不完整");

    // Every file stored (as the live watcher may have done), plus a vanished one in a listed folder.
    {
        // One transaction around all inserts avoids a commit for each of the 50,001 rows.
        WriteTransaction transaction = begin_immediate(conn);
        for (int i = 0; i < files; ++i) {
            const fs::path path = root / name_of(i);
            struct stat info {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            // Most of these rows exist from the first scan, hence the replace. Whole seconds and
            // size 0 match the files on disk, and seen_at 1 marks each row as not yet refreshed.
            conn.execute("INSERT OR REPLACE INTO workspace_file_state (workspace_id, path, modified_at, size, seen_at) "
                         "VALUES (?1, ?2, ?3, 0, 1)",
                         ws, path.string(), static_cast<std::int64_t>(info.st_mtim.tv_sec));
        }
        // ghost.txt would lie directly in root, a folder the walk does list, so its absence there
        // proves the deletion.
        conn.execute("INSERT INTO workspace_file_state VALUES (?1, ?2, 5, 5, 1)", ws, path_of("ghost.txt"));
        transaction.commit();
    }

    const std::int64_t before = unix_now();
    const WorkspaceScanResult second = scan();
    EXPECT_EQ(second.scanned, 50'000u);
    EXPECT_EQ(second.warning, "扫描已达到 50000 个文件上限，结果不完整");
    EXPECT_EQ(second.modified, 0u);
    // Only ghost.txt counts as deleted; the file beyond the limit was not seen either, but nothing
    // shows that it is gone.
    EXPECT_EQ(second.deleted, 1u);
    const auto deleted = events("file.deleted");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].path, path_of("ghost.txt"));
    // 50,002 rows before the scan less the ghost leave 50,001, so the unreached file kept its row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_state"), files);
    // The one row missing from this count is the unreached file, whose seen_at is still 1.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_state WHERE seen_at >= ?1", before), 50'000);
}

}  // namespace
}  // namespace qalo::testing
