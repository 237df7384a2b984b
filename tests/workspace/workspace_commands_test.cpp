/*
 * Runs the workspace commands by name with JSON arguments and checks their answers, their exact
 * error texts, the stored rows and the watcher's state. ok() unwraps a successful answer and
 * error_of() a refusal. bound() takes a real folder and makes it the main, watched one, while
 * workspace() only adds a row, so it also serves for paths that do not exist. Scans started by a
 * command run in the background, so tests wait for them where the result matters. The tests at the
 * end call the store functions directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/workspace.hpp"
#include "db/settings.hpp"
#include "workspace/main_watcher.hpp"
#include "workspace/reconcile.hpp"
#include "workspace/workspace_fixture.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo::testing {
namespace {

using Ids = std::vector<std::int64_t>;

class WorkspaceCommands : public WorkspaceFixture {};

TEST_F(WorkspaceCommands, BindRefusalsCreateNothing) {
    const auto file = disk.path() / "file.txt";
    write_file(file, "x");
    // The application's own data folder, which must not be bound as a workspace.
    const auto data_dir = env.dir.path() / "roaming" / "QaloDesktop";
    // Each case has a single bad field, so the expected text does not depend on the order in which
    // name and path are checked.
    struct Case {
        Json name, path;
        std::string error;
    } cases[] = {
        {"  ", folder("a").string(), "工作目录名称 不能为空"},
        {"w", " \t", "工作目录路径 不能为空"},
        {"w", file.string(), "工作目录路径不存在或不是目录"},
        {"w", (disk.path() / "missing").string(), "工作目录路径不存在或不是目录"},
        {"w", data_dir.string(), "工作目录与应用数据目录重叠。请选择独立的工作文件夹，源文件将保持只读。"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(invoke("bind_workspace", {{"name", c.name}, {"path", c.path}})), c.error) << c.path;
    }
    // None of the refusals may leave a row behind or start the watcher.
    EXPECT_EQ(ok(invoke("get_workspaces")), Json::array());
    EXPECT_FALSE(state.watcher.watched_path());
}

TEST_F(WorkspaceCommands, BindingTwiceGivesTwoRowsAndAttachReusesTheFirst) {
    const auto root = folder("project");
    // A path through a link and with a trailing slash is stored in its canonical form.
    std::filesystem::create_directory_symlink(root, disk.path() / "alias");
    // Appending an empty path component adds the trailing slash.
    const Json first = ok(bind("一", disk.path() / "alias" / ""));
    const Json second = ok(bind("二", root));
    // Lets the scans started by binding finish before the rows and the watcher are examined.
    wait_for_background_reconciles();
    EXPECT_EQ(first["root_path"], root.string());
    EXPECT_EQ(second["root_path"], root.string());
    // Binding does not look for an existing row: the same root gives two workspaces with different
    // ids.
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_EQ(first["enabled"], true);
    EXPECT_EQ(first["created_at"], first["updated_at"]);
    EXPECT_EQ(setting("main_workspace"), root.string());
    EXPECT_EQ(state.watcher.watched_path(), root.string());

    const std::int64_t work_id = work("论文");
    const Json attached = ok(invoke("attach_work_folder", {{"workId", work_id}, {"path", root.string()}}));
    // Attaching looks the folder up by its root and, of the two rows that match, takes the one
    // bound first.
    EXPECT_EQ(attached["id"], first["id"]);
    EXPECT_EQ(ok(invoke("list_workspace_works", {{"workspaceId", first["id"]}})), Json(Ids{work_id}));
}

TEST_F(WorkspaceCommands, AttachMatchesTheRootExactly) {
    // The names differ only in letter case and are two folders on a case-sensitive file system, so
    // they must not share a row.
    const auto lower = folder("data");
    const auto upper = folder("DATA");
    const std::int64_t a = work("a"), b = work("b");
    const Json first = ok(invoke("attach_work_folder", {{"workId", a}, {"path", lower.string()}}));
    // No name is passed, so the workspace is named after the last part of the path.
    EXPECT_EQ(first["name"], "data");
    const Json other_case = ok(invoke("attach_work_folder", {{"workId", b}, {"path", upper.string()}}));
    EXPECT_NE(other_case["id"], first["id"]);
    const Json again = ok(invoke("attach_work_folder", {{"workId", b}, {"path", lower.string()}}));
    EXPECT_EQ(again["id"], first["id"]);
    // The lower-case folder is attached to both works through one row, so it lists a and b.
    EXPECT_EQ(ok(invoke("list_workspace_works", {{"workspaceId", first["id"]}})), Json(Ids{a, b}));
    // Attaching is not binding: neither the main folder nor the watcher changes.
    EXPECT_FALSE(setting("main_workspace"));
    EXPECT_FALSE(state.watcher.watched_path());
}

TEST_F(WorkspaceCommands, AttachRefusals) {
    const std::int64_t archived = work("旧");
    ok(invoke("archive_work", {{"id", archived}}));
    const std::int64_t open = work("新");
    const auto file = disk.path() / "f.txt";
    write_file(file, "x");
    // The folder is valid in the first two cases and the work is open in the last two, so each
    // error has one cause. The leading space turns the last path into a relative one that names no
    // folder.
    struct Case {
        std::int64_t work_id;
        std::string path, error;
    } cases[] = {
        {999, folder("x").string(), "work_id 无效：Work 不存在"},
        {archived, folder("x").string(), "work_id 对应的 Work 已归档"},
        {open, file.string(), "请选择一个有效文件夹"},
        {open, folder("x").string().insert(0, 1, ' '), "请选择一个有效文件夹"},  // not trimmed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(invoke("attach_work_folder", {{"workId", c.work_id}, {"path", c.path}})), c.error);
    }
}

TEST_F(WorkspaceCommands, AttachingARemovedFolderReenablesTheSameRow) {
    const std::int64_t a = work("a"), b = work("b");
    const auto root = folder("r");
    const Json attached = ok(invoke("attach_work_folder", {{"workId", a}, {"path", root.string()}}));
    // This was the folder's only link, and removing it leaves the row in place but disabled.
    ok(invoke("unlink_work_workspace", {{"workId", a}, {"workspaceId", attached["id"]}}));
    const Json again = ok(invoke("attach_work_folder", {{"workId", b}, {"path", root.string()}}));
    EXPECT_EQ(again["id"], attached["id"]);
    EXPECT_EQ(again["enabled"], false);  // as read before the link
    // Linking the second work enabled the row again, which the answer above does not show because
    // it was read earlier.
    EXPECT_EQ(ok(invoke("get_workspaces"))[0]["enabled"], true);
}

TEST_F(WorkspaceCommands, PrimaryLinks) {
    const std::int64_t w = work("w");
    // Linking works on ids alone, so these paths need not exist on disk.
    const std::int64_t x = workspace("/x"), y = workspace("/y");
    const auto link = [&](std::int64_t id, bool primary) {
        return invoke("link_work_workspace", {{"workId", w}, {"workspaceId", id}, {"isPrimary", primary}});
    };
    ok(link(x, true));
    // A work has at most one primary folder, so making y primary takes the mark away from x.
    ok(link(y, true));
    // The primary folder comes first although x was linked before it.
    EXPECT_EQ(ok(invoke("list_work_workspaces", {{"workId", w}})), Json(Ids{y, x}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM work_workspace_links WHERE is_primary=1"), 1);
    // Linking the same pair again changes the existing link. Taking the mark from y does not hand
    // it back to x, so no primary is left.
    ok(link(y, false));
    EXPECT_EQ(count("SELECT COUNT(*) FROM work_workspace_links WHERE is_primary=1"), 0);

    EXPECT_EQ(error_of(link(999, false)), "not found: workspace");
    // The argument type is checked strictly: the integer 1 is not accepted as true.
    EXPECT_EQ(error_of(invoke("link_work_workspace", {{"workId", w}, {"workspaceId", x}, {"isPrimary", 1}})),
              "invalid args `isPrimary` for command `link_work_workspace`: invalid type: integer `1`, expected a "
              "boolean");
    ok(invoke("archive_work", {{"id", w}}));
    EXPECT_EQ(error_of(link(x, false)), "work_id 对应的 Work 已归档");
    // An archived work takes no new links but can still lose one. The second call finds nothing to
    // remove and succeeds as well.
    EXPECT_EQ(ok(invoke("unlink_work_workspace", {{"workId", w}, {"workspaceId", x}})), nullptr);
    EXPECT_EQ(ok(invoke("unlink_work_workspace", {{"workId", w}, {"workspaceId", x}})), nullptr);
}

TEST_F(WorkspaceCommands, RemovingAWorkspace) {
    const auto root = folder("main");
    const std::int64_t id = bound(root);
    const std::int64_t active = work("active");
    link_workspace(active, id);

    // A link to a work that is not archived blocks the removal.
    EXPECT_EQ(error_of(invoke("remove_workspace", {{"workspaceId", id}})),
              "该目录仍关联未归档项目，请先在项目中解除关联");
    // The refusal changes nothing: the link stays and the folder is still watched.
    EXPECT_EQ(count("SELECT COUNT(*) FROM work_workspace_links"), 1);
    EXPECT_EQ(state.watcher.watched_path(), root.string());
    EXPECT_EQ(error_of(invoke("remove_workspace", {{"workspaceId", 999}})), "not found: workspace");

    ok(invoke("archive_work", {{"id", active}}));
    EXPECT_EQ(ok(invoke("remove_workspace", {{"workspaceId", id}})), nullptr);
    // The link of the archived work goes together with the workspace.
    EXPECT_EQ(count("SELECT COUNT(*) FROM work_workspace_links"), 0);
    // This was the main folder, so its setting is cleared and the watcher stops.
    EXPECT_FALSE(setting("main_workspace"));
    EXPECT_FALSE(state.watcher.watched_path());
    // Already removed: succeeds again, the row and its history stay.
    EXPECT_EQ(ok(invoke("remove_workspace", {{"workspaceId", id}})), nullptr);
    EXPECT_EQ(ok(invoke("get_workspaces")).size(), 1u);
}

TEST_F(WorkspaceCommands, RemovingAnotherWorkspaceLeavesTheWatcher) {
    const auto root = folder("main");
    bound(root);
    const std::int64_t other = workspace("/elsewhere");
    ok(invoke("remove_workspace", {{"workspaceId", other}}));
    // Only removing the main folder touches the setting and the watcher; this one was another row.
    EXPECT_EQ(setting("main_workspace"), root.string());
    EXPECT_EQ(state.watcher.watched_path(), root.string());
}

TEST_F(WorkspaceCommands, ProjectDirectoriesListLinkedEnabledFolders) {
    const std::int64_t a = work("a"), b = work("b");
    ok(invoke("archive_work", {{"id", b}}));
    const std::int64_t linked = workspace("/linked");
    workspace("/unlinked");
    // The helper links the archived work, which the link_work_workspace command would refuse.
    link_workspace(b, linked);
    link_workspace(a, linked);
    const Json directories = ok(invoke("get_project_directories"));
    ASSERT_EQ(directories.size(), 1u);
    EXPECT_EQ(directories[0]["root_path"], "/linked");
    // The archived work was linked first yet comes second, so the list does not follow the order
    // of linking. The ids are 1 and 2 because the works are the first two in a new database.
    EXPECT_EQ(directories[0]["projects"],
              Json::parse(R"([{"id":1,"title":"a","status":"active"},{"id":2,"title":"b","status":"archived"}])"));
    // The unlinked folder is missing from the project directories but is still a workspace.
    EXPECT_EQ(ok(invoke("get_workspaces")).size(), 2u);
    // An unknown id gives an empty list here, not an error.
    EXPECT_EQ(ok(invoke("list_workspace_works", {{"workspaceId", 999}})), Json::array());
}

TEST_F(WorkspaceCommands, SyncStatus) {
    // With no main folder and no id given, the command still succeeds and fills in empty values.
    const Json none = ok(invoke("workspace_sync_status"));
    EXPECT_EQ(none, Json::parse(R"({"workspace_id":null,"root":null,"paused":false,"watching":false,
        "baseline_count":0,"last_scan":null,"last_warning":null})"));

    const auto root = folder("main");
    write_file(root / "a.txt", "a");
    const std::int64_t main_id = bound(root);
    const std::int64_t other = workspace("/other");
    // Pausing stops the recording, not the watching, so both flags are true below.
    ok(invoke("set_watcher_paused", {{"paused", true}}));

    const Json status = ok(invoke("workspace_sync_status"));
    EXPECT_EQ(status["workspace_id"], main_id);
    EXPECT_EQ(status["root"], root.string());
    EXPECT_EQ(status["watching"], true);
    EXPECT_EQ(status["paused"], true);
    // a.txt was there before the folder was bound, so the first scan counted it.
    EXPECT_EQ(status["baseline_count"], 1);
    EXPECT_TRUE(status["last_scan"].is_number());
    EXPECT_EQ(status["last_warning"], nullptr);

    const Json elsewhere = ok(invoke("workspace_sync_status", {{"workspaceId", other}}));
    // The watcher is paused at this point, but both flags describe the watched folder, and this is
    // another one.
    EXPECT_EQ(elsewhere["watching"], false);
    EXPECT_EQ(elsewhere["paused"], false);
    EXPECT_EQ(error_of(invoke("workspace_sync_status", {{"workspaceId", 999}})), "not found: 目录已移除，请重新选择");
}

TEST_F(WorkspaceCommands, SyncStatusReadsTheNewestScanAmongTheNewest200Events) {
    const std::int64_t id = workspace("/w");
    // Inserts the event directly, which gives control over its time and warning without running a
    // scan.
    const auto scan = [&](std::int64_t at, const std::string& metadata) {
        insert("INSERT INTO activity_events (timestamp, event_type, workspace_id, display_text, metadata_json) "
               "VALUES (?1, 'workspace.reconcile', ?2, 'scan', ?3)",
               at, id, metadata);
    };
    scan(10, R"({"warning":"有 1 个目录或文件无法读取"})");
    scan(20, R"({"warning":null})");
    // The status comes from the later scan alone, so the warning from time 10 is not carried
    // forward.
    Json status = ok(invoke("workspace_sync_status", {{"workspaceId", id}}));
    EXPECT_EQ(status["last_scan"], 20);
    EXPECT_EQ(status["last_warning"], nullptr);

    // These events at times 100 to 299 fill the newest 200 places and push both scans out of
    // reach, so the status no longer knows of any scan.
    for (int i = 0; i < 200; ++i) event(100 + i, "work.updated", std::nullopt);
    status = ok(invoke("workspace_sync_status", {{"workspaceId", id}}));
    EXPECT_EQ(status["last_scan"], nullptr);
}

TEST_F(WorkspaceCommands, RecentFiles) {
    const auto file_event = [&](std::int64_t at, const std::string& type, std::optional<std::string> path) {
        insert("INSERT INTO activity_events (timestamp, event_type, entity_type, path, display_text) VALUES (?1, ?2, "
               "'file', ?3, ?4)",
               at, type, path, type);
    };
    // Each path is listed once, with its newest event. The three events of a.txt leave only the
    // deletion at time 3, and A.txt is a path of its own. The events at 5 and 6 have no path and
    // drop out, even the one whose type starts with "file.".
    file_event(1, "file.modified", "/w/a.txt");
    file_event(2, "file.modified", "/w/a.txt");
    file_event(3, "file.deleted", "/w/a.txt");
    file_event(4, "file.created", "/w/A.txt");
    file_event(5, "workspace.reconcile", std::nullopt);
    file_event(6, "file.changed", std::nullopt);

    const Json recent = ok(invoke("recent_files"));
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0], Json::parse(R"({"path":"/w/A.txt","event_type":"file.created",
        "display_text":"file.created","timestamp":4})"));
    EXPECT_EQ(recent[1]["event_type"], "file.deleted");
    EXPECT_EQ(recent[1]["timestamp"], 3);
    // Zero is a valid limit that gives no rows, while a negative one is refused as a bad argument.
    EXPECT_EQ(ok(invoke("recent_files", {{"limit", 0}})), Json::array());
    EXPECT_EQ(ok(invoke("recent_files", {{"limit", 1}})).size(), 1u);
    EXPECT_TRUE(error_of(invoke("recent_files", {{"limit", -1}})).starts_with("invalid args `limit`"));
}

TEST_F(WorkspaceCommands, RescanAndReindexFindTheirWorkspace) {
    // Without an id the command falls back to the main folder, and having none is a different
    // error from an unknown id.
    EXPECT_EQ(error_of(invoke("workspace_rescan")), "not found: 尚未选择工作目录");
    EXPECT_EQ(error_of(invoke("workspace_rescan", {{"workspaceId", 999}})), "not found: 目录已移除，请重新选择");
    EXPECT_EQ(error_of(invoke("reindex_workspace_documents", {{"workspaceId", 999}})),
              "not found: 目录已移除，请重新选择");

    const auto root = folder("main");
    write_file(root / "a.txt", "alpha");
    const std::int64_t id = bound(root);
    // Written after the first scan, so the rescan finds two files and is no longer a first scan.
    write_file(root / "b.md", "beta");
    const Json scan = ok(invoke("workspace_rescan"));
    EXPECT_EQ(scan["workspace_id"], id);
    // Counts the files present and not the changes, so it does not matter whether the live watcher
    // has already recorded b.md.
    EXPECT_EQ(scan["scanned"], 2);
    EXPECT_EQ(scan["first_scan"], false);

    const Json index = ok(invoke("reindex_workspace_documents", {{"workspaceId", id}}));
    EXPECT_EQ(index["scanned"], 2);
    // A file may already have been indexed in the background and then counts as reused. How the
    // two split is a matter of timing; only the sum is fixed.
    EXPECT_EQ(index["ready"].get<int>() + index["reused"].get<int>(), 2);
    const Json status = ok(invoke("workspace_document_status", {{"workspaceId", id}}));
    EXPECT_EQ(status["total"], 2);
    EXPECT_EQ(status["ready"], 2);
    EXPECT_TRUE(status["last_indexed_at"].is_number_integer()) << "a first full index has a time";
    const Json documents = ok(invoke("list_workspace_documents", {{"workspaceId", id}}));
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(documents[0]["relative_path"], "a.txt");
    EXPECT_EQ(documents[1]["extract_status"], "ready");
    // An unknown workspace has no documents, and the listing answers with an empty array rather
    // than an error.
    EXPECT_EQ(ok(invoke("list_workspace_documents", {{"workspaceId", 999}})), Json::array());
}

// A view shows a page at a time; the pages together are the whole list in its order.
TEST_F(WorkspaceCommands, DocumentPagesMakeUpTheWholeListInOrder) {
    const auto root = folder("main");
    // Capitals, a subfolder and a letter outside ASCII are where sort orders tend to differ. The
    // test need not know the right order, only that the pages and the whole list agree.
    for (const char* name : {"z.md", "a/b.md", "a.md", "B.txt", "é.txt"}) {
        std::filesystem::create_directories((root / name).parent_path());
        write_file(root / name, name);
    }
    const std::int64_t id = bound(root);
    ok(invoke("reindex_workspace_documents", {{"workspaceId", id}}));
    const Json all = ok(invoke("list_workspace_documents", {{"workspaceId", id}}));
    ASSERT_EQ(all.size(), 5u);
    Json pages = Json::array();
    // Five rows at two to a page come as 2, 2 and 1.
    for (int offset : {0, 2, 4}) {
        const Json page = ok(invoke("list_workspace_documents", {{"workspaceId", id}, {"offset", offset}, {"limit", 2}}));
        EXPECT_LE(page.size(), 2u);
        for (const Json& row : page) pages.push_back(row);
    }
    EXPECT_EQ(pages, all);
    // A limit alone starts at the first row. An offset equal to the number of rows is past the end
    // and gives an empty page, not an error.
    const struct {
        Json args;
        std::size_t rows;
    } cases[] = {
        {{{"limit", 3}}, 3},
        {{{"offset", 5}, {"limit", 2}}, 0},
        {{{"offset", 1}, {"limit", 0}}, 0},
        {{{"offset", 3}}, 5},  // an offset alone pages nothing
    };
    for (const auto& c : cases) {
        // The case is const, so the workspace id is added to a copy.
        Json args = c.args;
        args["workspaceId"] = id;
        EXPECT_EQ(ok(invoke("list_workspace_documents", args)).size(), c.rows) << c.args.dump();
    }
    EXPECT_TRUE(error_of(invoke("list_workspace_documents", {{"workspaceId", id}, {"limit", -1}}))
                    .starts_with("invalid args `limit`"));
}

TEST_F(WorkspaceCommands, TheIndexingListNamesTheFoldersBeingReconciled) {
    const auto root = folder("main");
    write_file(root / "a.txt", "alpha");
    const std::int64_t id = bound(root);
    const Json status = ok(invoke("workspace_document_status", {{"workspaceId", id}}));
    // Indexing has ended by now, so there is neither a flag nor any progress to show.
    EXPECT_EQ(status["indexing"], false);
    EXPECT_EQ(status["index_progress"], nullptr);
    EXPECT_EQ(ok(invoke("list_workspace_indexing")), Json::array());
    {
        // The folder counts as being reconciled for as long as this guard lives, and leaves the
        // list at the closing brace.
        const WorkspaceReconcileGuard scanning(id);  // listed before the index has a count
        EXPECT_EQ(ok(invoke("list_workspace_indexing")),
                  Json::parse(fmt::format(R"([{{"workspace_id":{},"name":"main","progress":null}}])", id)));
    }
    EXPECT_EQ(ok(invoke("list_workspace_indexing")), Json::array());
}

TEST_F(WorkspaceCommands, StartUpWatchesTheMainFolderOnlyWhenItIsAnEnabledWorkspace) {
    const auto root = folder("main");
    const std::int64_t id = workspace(root.string());
    // Plays one start of the application: stops the watcher, stores the setting, runs the start-up
    // code, waits for its scans and returns the folder then watched, if there is one.
    const auto start_with = [&](const std::string& value) {
        state.watcher.stop();
        db([&](Connection& c) { set_app_setting(c, "main_workspace", value); });
        start_main_workspace_watcher(state.watcher, state.db);
        wait_for_background_reconciles();
        return state.watcher.watched_path();
    };
    EXPECT_EQ(start_with(root.string()), root.string());
    // workspace() only added a row, so this baseline comes from the scan done at start-up.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE event_type='workspace.baseline'"), 1);
    // The stored path must match the workspace's root exactly; a different letter case is not
    // enough.
    EXPECT_FALSE(start_with((disk.path() / "MAIN").string()));
    // The folder and the setting stay right, so the disabled row is the only reason for the
    // watcher not to start.
    db([&](Connection& c) { c.execute("UPDATE workspaces SET enabled=0 WHERE id=?1", id); });
    EXPECT_FALSE(start_with(root.string()));
}

TEST_F(WorkspaceCommands, SpecialFilesAreInventoriedButNeverRead) {
    const auto root = folder("main");
    // Opening a FIFO for reading blocks until something opens it for writing, and nothing here
    // does.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const std::int64_t id = bound(root);  // the reconcile would hang opening a FIFO
    // The inventory needs only a file's metadata, so the FIFO counts like any other entry.
    EXPECT_EQ(ok(invoke("workspace_sync_status", {{"workspaceId", id}}))["baseline_count"], 1);
    const Json documents = ok(invoke("list_workspace_documents", {{"workspaceId", id}}));
    ASSERT_EQ(documents.size(), 1u);
    // The document list keeps the entry and gives a reason instead of leaving it out without a
    // word.
    EXPECT_EQ(documents[0]["extract_status"], "unsupported");
    EXPECT_EQ(documents[0]["error_message"], "不是普通文件");
}

TEST_F(WorkspaceCommands, RevealGoesToTheOpener) {
    EXPECT_EQ(ok(invoke("reveal_in_explorer", {{"path", "/somewhere/file.pdf"}})), nullptr);
    // The opener keeps the paths it is asked to show. The path arrives unchanged, although the
    // test has created no such file.
    EXPECT_EQ(app.opener_.revealed, std::vector<std::string>{"/somewhere/file.pdf"});
}

TEST(WorkspaceCommandsWithoutDatabase, AnswerTheMissingDatabaseText) {
    // Passing false sets the fixture up without a database, and each command must then answer with
    // this error.
    CommandFixture f(false);
    for (const char* cmd : {"get_workspaces", "get_project_directories", "recent_files", "workspace_sync_status"}) {
        EXPECT_EQ(f.invoke(cmd)["error"], "数据库未初始化") << cmd;
    }
}

// The store's own rules that no command shows directly.
class WorkspaceStore : public ::testing::Test, public WorksFixture {};

TEST_F(WorkspaceStore, DraftFoldersAreTheWorksOwnThenTheChosenOne) {
    const std::int64_t w = work("w");
    const std::int64_t three = workspace("/3"), five = workspace("/5");
    // The folder with the higher id is linked first and the other one as primary, so a result in
    // link order would fail.
    db([&](Connection& c) {
        link_work_to_workspace(c, w, five, false);
        link_work_to_workspace(c, w, three, true);
    });
    // The chosen folder is appended only when the work does not have it already: choosing five
    // leaves the list as it is, choosing 9 adds it at the end. The ids 7 and 9 belong to no
    // workspace created here, so the chosen id is passed on without being looked up.
    struct Case {
        std::optional<std::int64_t> work_id, workspace_id;
        Ids expected;
    } cases[] = {
        {std::nullopt, 7, {7}},
        {w, five, {three, five}},
        {w, 9, {three, five, 9}},
        {w, std::nullopt, {three, five}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db([&](Connection& conn) { return check_work_workspace_link(conn, c.work_id, c.workspace_id); }),
                  c.expected);
    }
}

TEST_F(WorkspaceStore, ContainingWorkspaceMatchesWholeComponentsDeepestFirst) {
    const std::int64_t outer = workspace("/data/a");
    const std::int64_t inner = workspace("/data/a/nested");
    const std::int64_t disabled = workspace("/data/a/nested/off");
    db([&](Connection& c) { c.execute("UPDATE workspaces SET enabled=0 WHERE id=?1", disabled); });
    // A file in the disabled folder goes to the nearest enabled folder above it. /data/ab starts
    // with the characters of /data/a but is a different component, and /data lies above both
    // roots, so neither has a workspace.
    struct Case {
        std::string path;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"/data/a/x.txt", outer},
        {"/data/a/nested/y.txt", inner},
        {"/data/a/nested/off/z.txt", inner},
        {"/data/ab/x.txt", std::nullopt},
        {"/data", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = db([&](Connection& conn) { return workspace_containing_path(conn, c.path); });
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.expected) << c.path;
    }
}

TEST_F(WorkspaceStore, SecondLinkStampsUpdatedAt) {
    const std::int64_t a = work("a"), b = work("b");
    const std::int64_t id = workspace("/w");
    db([&](Connection& c) {
        link_work_to_workspace(c, a, id, false);
        // Sets the stamp far back, because both links may fall into the same second and the change
        // would not show otherwise.
        c.execute("UPDATE workspaces SET updated_at=1 WHERE id=?1", id);
        link_work_to_workspace(c, b, id, false);
    });
    EXPECT_GT(count("SELECT updated_at FROM workspaces"), 1);
}

}  // namespace
}  // namespace qalo::testing
