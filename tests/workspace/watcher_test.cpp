/*
 * Tests the live watcher by changing files in a watched folder and polling the database, because
 * changes are recorded in the background. Checks that something was recorded wait with
 * eventually(). Checks that nothing was recorded come after settle(), whose marker file shows that
 * earlier changes were handled, or after a fixed pause. SetUp binds the folder first, so each
 * change meets a running watcher. The last test drives the window for repeated changes directly,
 * with seconds given by hand.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "workspace/watcher.hpp"
#include "workspace/workspace_fixture.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo::testing {
namespace {

class LiveWatcher : public WorkspaceFixture {
public:
    void SetUp() override {
        root = folder("main");
        id = bound(root);
    }
    // Matches the full path, so it counts the events of one file only. COUNT(*) gives a row even
    // when nothing matches, so the result can be dereferenced.
    std::int64_t events(const std::string& type, const std::filesystem::path& path) {
        return db([&](Connection& c) {
            return *c.query_int("SELECT COUNT(*) FROM activity_events WHERE event_type=?1 AND path=?2", type,
                                path.string());
        });
    }
    bool has_row(std::int64_t workspace_id, const std::filesystem::path& path) {
        return db([&](Connection& c) {
            return *c.query_int("SELECT COUNT(*) FROM workspace_file_state WHERE workspace_id=?1 AND path=?2",
                                workspace_id, path.string()) == 1;
        });
    }
    // A marker file written last: once it is recorded, everything before it was seen.
    void settle(const std::string& name = "marker") {
        const auto marker = root / (name + ".txt");
        write_file(marker, name);
        ASSERT_TRUE(eventually([&] { return events("file.created", marker) == 1; }));
    }

    std::filesystem::path root;
    std::int64_t id = 0;
};

TEST_F(LiveWatcher, RecordsFileChangesAndKeepsTheInventory) {
    const auto file = root / "notes.md";
    write_file(file, "v1");
    ASSERT_TRUE(eventually([&] { return events("file.created", file) == 1 && has_row(id, file); }));
    const ActivityEvent created = db([&](Connection& c) {
        ActivityQuery query;
        query.path = file.string();
        query.event_type = "file.created";
        return query_activity_events(c, query).front();
    });
    EXPECT_EQ(created.workspace_id, id);
    EXPECT_EQ(created.display_text, "新建文件 " + file.string());
    // Unlike the key of a scan, this one holds no workspace, time or size.
    EXPECT_EQ(created.dedupe_key, "file|file.created|" + file.string());
    EXPECT_EQ(created.entity_type, "file");

    std::filesystem::remove(file);
    ASSERT_TRUE(eventually([&] { return events("file.deleted", file) == 1 && !has_row(id, file); }));
}

TEST_F(LiveWatcher, RepeatedSavesWithinTheWindowAreOneEvent) {
    const auto file = root / "draft.txt";
    write_file(file, "0");
    // Waits until the creation has been handled, so the saves that follow stand apart from it.
    settle("first");
    // The stream lives for one statement, so each pass opens the file, appends a digit and closes
    // it: five separate saves.
    for (int i = 0; i < 5; ++i) std::ofstream(file, std::ios::app) << i;
    settle("second");
    // The burst may straddle a second boundary, so at most two accepted saves.
    const std::int64_t modified = events("file.modified", file);
    EXPECT_GE(modified, 1);
    EXPECT_LE(modified, 2);
}

TEST_F(LiveWatcher, RenameInsideTheFolderIsOneEventWithTheOldPath) {
    const auto before = root / "a.txt";
    const auto after = root / "b.txt";
    write_file(before, "x");
    // The old path must be in the inventory before the rename, or the check that its row is gone
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return has_row(id, before); }));
    std::filesystem::rename(before, after);
    // The event is filed under the new path; the old one is kept in the metadata and the text.
    ASSERT_TRUE(eventually([&] { return events("file.renamed", after) == 1 && has_row(id, after); }));
    EXPECT_FALSE(has_row(id, before));
    const ActivityEvent renamed = db([&](Connection& c) {
        ActivityQuery query;
        query.event_type = "file.renamed";
        return query_activity_events(c, query).front();
    });
    EXPECT_EQ(renamed.display_text, "重命名 " + before.string() + " → " + after.string());
    EXPECT_EQ(Json::parse(*renamed.metadata_json), Json({{"old_path", before.string()}}));
}

TEST_F(LiveWatcher, IgnoredFilesAndFoldersAreNotRecorded) {
    for (const char* name : {"Thumbs.db", "desktop.ini", "~$report.docx", "x.tmp", "y.SWP"}) {
        write_file(root / name, "x");
    }
    std::filesystem::create_directories(root / "sub");
    settle();
    // Counts file events of any path but the marker's, so an event for the new folder would show
    // up here too.
    const std::int64_t recorded = db([&](Connection& c) {
        return *c.query_int("SELECT COUNT(*) FROM activity_events WHERE event_type LIKE 'file.%' AND path != ?1",
                            (root / "marker.txt").string());
    });
    EXPECT_EQ(recorded, 0);

    // A file inside the new folder is seen.
    write_file(root / "sub" / "inner.txt", "x");
    ASSERT_TRUE(eventually([&] { return events("file.created", root / "sub" / "inner.txt") == 1; }));
}

TEST_F(LiveWatcher, PausedChangesAreDroppedAndNotReplayed) {
    ok(invoke("set_watcher_paused", {{"paused", true}}));
    const auto file = root / "quiet.txt";
    write_file(file, "x");
    // Gives the change time to arrive during the pause; if it came after the resume, it would be
    // recorded like any other.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ok(invoke("set_watcher_paused", {{"paused", false}}));
    // The marker shows that recording works again, so the zero below is not due to a watcher that
    // is still paused.
    settle();
    EXPECT_EQ(events("file.created", file), 0);
    EXPECT_FALSE(has_row(id, file));
}

TEST_F(LiveWatcher, ChangesOfADisabledWorkspaceAreDropped) {
    // Disable the row behind the watcher's back; the watcher itself keeps running.
    const std::int64_t w = work("w");
    link_workspace(w, id);
    // Removes the link with plain SQL rather than through a command, so no command gets the chance
    // to stop the watcher.
    db([&](Connection& c) { c.execute("DELETE FROM work_workspace_links WHERE workspace_id=?1", id); });
    ASSERT_TRUE(state.watcher.watched_path());
    const auto file = root / "late.txt";
    write_file(file, "x");
    // A marker would be dropped like the file itself, so there is nothing to poll for and a fixed
    // pause has to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events("file.created", file), 0);
}

TEST_F(LiveWatcher, NestedWorkspaceGetsItsOwnChanges) {
    const auto nested = folder("main/inner");
    // Only adds a row for the inner folder; the watched folder is still root, and the change
    // arrives through it.
    const std::int64_t nested_id = workspace(nested.string());
    const auto file = nested / "deep.txt";
    write_file(file, "x");
    ASSERT_TRUE(eventually([&] { return has_row(nested_id, file); }));
    // The file lies in both workspaces, but its row goes to the inner one alone.
    EXPECT_FALSE(has_row(id, file));
    const auto workspace_of_event = db([&](Connection& c) {
        return c.query_int("SELECT workspace_id FROM activity_events WHERE path=?1", file.string());
    });
    EXPECT_EQ(workspace_of_event, nested_id);
}

// A deferred foreign key makes every commit of the watcher's connection fail; the
// background scan runs on a connection of its own, without the trigger.
TEST_F(LiveWatcher, ABatchWhoseCommitKeepsFailingIsLeftToARescan) {
    db([&](Connection& c) {
        // Each event inserts work_id -1, which no work has. The deferred check lets the insert
        // pass and fails at COMMIT, so the whole batch is rolled back. A temporary trigger exists
        // only on the connection that made it.
        c.execute_batch(
            "CREATE TABLE refused (work_id INTEGER REFERENCES works(id) DEFERRABLE INITIALLY DEFERRED);"
            "CREATE TEMP TRIGGER refuse_live_events AFTER INSERT ON main.activity_events "
            "BEGIN INSERT INTO refused VALUES (-1); END;");
    });
    ::testing::internal::CaptureStderr();
    const auto file = root / "kept.txt";
    write_file(file, "x");
    // The live batch cannot commit, so the row can come only from the rescan.
    const bool rescanned = eventually([&] { return has_row(id, file); });
    // Lets the scan finish before the capture ends, so that the log is complete.
    wait_for_background_reconciles();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rescanned) << log;
    const auto line = log.find(" live changes not recorded after 3 attempts (");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find("FOREIGN KEY constraint failed); the workspace is scanned again", line), std::string::npos) << log;
    EXPECT_EQ(events("file.created", file), 1);
    // Empty, because every failed commit also undid what the trigger had inserted.
    EXPECT_EQ(db([](Connection& c) { return *c.query_int("SELECT COUNT(*) FROM refused"); }), 0);
}

TEST(RecentChanges, SuppressesWithinTwoSecondsAndForgetsOlderEntries) {
    RecentChanges recent;
    EXPECT_TRUE(recent.accept("modified|/a", 100));
    EXPECT_FALSE(recent.accept("modified|/a", 101));
    // The key includes the kind of change, so a creation is not held back by a modification of the
    // same path a second earlier.
    EXPECT_TRUE(recent.accept("created|/a", 101));
    // 102 is two seconds after the accepted change at 100, which is just outside the window.
    EXPECT_TRUE(recent.accept("modified|/a", 102));
    EXPECT_FALSE(recent.accept("modified|/a", 103));  // the window counts from the last accepted change
    // At 103 the creation from 101 is two seconds old and goes, while the modification from 102 is
    // one second old and stays until 104.
    recent.prune(103);
    EXPECT_EQ(recent.size(), 1u);
    recent.prune(104);
    EXPECT_EQ(recent.size(), 0u);
}

}  // namespace
}  // namespace qalo::testing
