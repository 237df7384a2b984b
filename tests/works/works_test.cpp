/*
 * Covers the life of a work from creation to deletion, together with the checks other commands use
 * before they attach something to a work. Most tests are tables of input and expected outcome, run
 * against a database that is kept across the rows, so counts are compared with those taken just
 * before each call. Revisions run through the update and delete tests: a write raises the number,
 * and a deletion must name the current one. The deletion tests then follow the effects on owned
 * items, links, folders, the folder watcher and the activity rollups. The last tests cover calls
 * made without a database and the check that a work is open.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "matters/matters_fixture.hpp"
#include "support/command_fixture.hpp"
#include "works/works.hpp"
#include "works/works_fixture.hpp"

namespace qalo {
namespace {

using testing::error_of;
using testing::MattersFixture;
using testing::ok;
using testing::WorksFixture;

TEST(WorksCreate, ChecksTitleStatusAndCategoryBeforeAnythingStays) {
    struct Case {
        Json args;
        std::string error;  // empty: succeeds
        std::string title, status;
        std::int64_t revision;
        Json category;
    };
    // Titles are trimmed, ideographic spaces included, but status is compared exactly, so "
    // active" and "Active" are both refused. A null status counts as absent and gives "active". A
    // category costs a second write, hence revision 2 in those rows.
    const Case cases[] = {
        {{{"title", " Name "}}, "", "Name", "active", 1, nullptr},
        {{{"title", "Trial"}, {"category", "clinical"}}, "", "Trial", "active", 2, "clinical"},
        {{{"title", "Other"}, {"status", nullptr}, {"category", "non_clinical"}}, "", "Other", "active", 2,
         "non_clinical"},
        {{{"title", "Old"}, {"status", "archived"}}, "", "Old", "archived", 1, nullptr},
        {{{"title", "  \u3000\t"}}, "Work 标题 不能为空"},
        {{{"title", "x"}, {"status", " active"}}, "Work 状态 非法： active"},
        {{{"title", "x"}, {"status", "Active"}}, "Work 状态 非法：Active"},
        {{{"title", "x"}, {"category", ""}}, "项目分类无效"},
        {{{"title", "x"}, {"category", "other"}}, "项目分类无效"},
        {{{"status", "active"}},
         "invalid args `title` for command `create_work`: command create_work missing required key title"},
        {{{"title", 5}}, "invalid args `title` for command `create_work`: invalid type: integer `5`, expected a string"},
    };
    WorksFixture f;
    for (const Case& c : cases) {
        // Taken afresh for each row, because works from earlier successful rows stay in the
        // database.
        const auto works_before = f.count("SELECT COUNT(*) FROM works");
        const auto events_before = f.count("SELECT COUNT(*) FROM activity_events");
        const Json reply = f.invoke("create_work", c.args);
        SCOPED_TRACE(c.args.dump());
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(reply), c.error);
            // A refusal must leave neither a work nor an event, even when the title was fine and
            // the category was the problem.
            EXPECT_EQ(f.count("SELECT COUNT(*) FROM works"), works_before);
            EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events"), events_before);
            continue;
        }
        const Json work = ok(reply);
        EXPECT_EQ(work["title"], c.title);
        EXPECT_EQ(work["status"], c.status);
        EXPECT_EQ(work["revision"], c.revision);
        EXPECT_EQ(work["category"], c.category);
        EXPECT_EQ(work["summary"], nullptr);
        // This holds for the row created as "archived" as well: setting the status alone does not
        // stamp an archive time.
        EXPECT_EQ(work["archived_at"], nullptr);
        // Collected in reply order, so the comparison also fixes the order of the fields.
        std::vector<std::string> keys;
        for (const auto& item : work.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "revision", "status", "summary", "category",
                                                  "created_at", "updated_at", "archived_at"}));
        // With one write both times are equal. The category write must move updated_at strictly
        // past created_at, even when both writes happen within the same second.
        if (c.revision == 1) EXPECT_EQ(work["created_at"], work["updated_at"]);
        else EXPECT_GT(work["updated_at"].get<std::int64_t>(), work["created_at"].get<std::int64_t>());
        // The category write adds no event of its own: one creation is one event, whatever the
        // revision.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events"), events_before + 1);
        const Json event = f.db([](Connection& conn) {
            auto s = conn.query("SELECT event_type, work_id, entity_type, entity_id, display_text FROM activity_events "
                                "ORDER BY id DESC LIMIT 1");
            s.step();
            return Json{s.get_text(0), s.get_int(1), s.get_text(2), s.get_int(3), s.get_text(4)};
        });
        EXPECT_EQ(event, (Json{"work.created", work["id"], "work", work["id"], "创建 Work " + c.title}));
    }
}

TEST(WorksList, NewestWriteFirstAndStatusComparedAsSent) {
    WorksFixture f;
    const auto a = f.work("a"), b = f.work("b"), c = f.work("c");
    // Three works made in the same moment could share a timestamp, so distinct times are set by
    // hand. The order a, c, b matches neither the order of creation nor its reverse.
    f.db([&](Connection& conn) {
        conn.execute("UPDATE works SET updated_at = 300 WHERE id = ?1", a);
        conn.execute("UPDATE works SET updated_at = 100, status = 'paused' WHERE id = ?1", b);
        conn.execute("UPDATE works SET updated_at = 200 WHERE id = ?1", c);
    });
    const auto ids = [&](const Json& args) {
        std::vector<std::int64_t> out;
        for (const Json& w : ok(f.invoke("list_works", args))) out.push_back(w["id"]);
        return out;
    };
    EXPECT_EQ(ids(Json::object()), (std::vector<std::int64_t>{a, c, b}));
    EXPECT_EQ(ids({{"status", nullptr}}), (std::vector<std::int64_t>{a, c, b}));
    EXPECT_EQ(ids({{"status", "paused"}}), (std::vector<std::int64_t>{b}));
    // An empty status is a filter that matches nothing, not a missing filter; only null or an
    // absent key lists everything.
    EXPECT_EQ(ids({{"status", ""}}), (std::vector<std::int64_t>{}));
    EXPECT_EQ(ids({{"status", "Paused"}}), (std::vector<std::int64_t>{}));
}

TEST(WorksUpdate, SummaryTrimmedStatusFreeAndEveryWriteRaisesRevision) {
    WorksFixture f;
    const auto id = f.work("Name");
    // Unlike on creation, the summary is sent here, and one made of spaces is stored as null.
    EXPECT_EQ(ok(f.invoke("update_work", {{"id", id}, {"title", " New "}, {"status", "archived"}, {"summary", "   "}})),
              nullptr);
    Json work = ok(f.invoke("get_work_detail", {{"id", id}}))["work"];
    EXPECT_EQ(work["title"], "New");
    EXPECT_EQ(work["summary"], nullptr);
    EXPECT_EQ(work["status"], "archived");
    // Reaching "archived" through update_work does not set the archive time; archive_work does
    // that.
    EXPECT_EQ(work["archived_at"], nullptr);
    EXPECT_EQ(work["revision"], 2);

    ok(f.invoke("update_work", {{"id", id}, {"title", "New"}, {"status", "active"}, {"summary", " s "}}));
    // Even a direct SQL write raises the revision, so the count does not depend on the commands.
    // The old time 5 is there to be overwritten by archiving.
    f.db([&](Connection& c) { c.execute("UPDATE works SET archived_at = 5 WHERE id = ?1", id); });  // revision 4
    ok(f.invoke("archive_work", {{"id", id}}));
    // Archiving an archived work is accepted and counts as a write. The revision runs 1 on
    // creation, 2 and 3 for the updates, 4 for the direct write, then 5 and 6 for the two archive
    // calls.
    ok(f.invoke("archive_work", {{"id", id}}));
    work = ok(f.invoke("get_work_detail", {{"id", id}}))["work"];
    EXPECT_EQ(work["summary"], "s");
    EXPECT_EQ(work["status"], "archived");
    // Archiving stamps the current time over the old 5, and the same value goes into updated_at.
    EXPECT_GT(work["archived_at"].get<std::int64_t>(), 5);
    EXPECT_EQ(work["archived_at"], work["updated_at"]);
    EXPECT_EQ(work["revision"], 6);
    // Updating and archiving leave no trace in the activity log.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events"), 1);  // only the creation

    // The first row has a blank title and a bad status, and the title is reported. The row for
    // work 999 uses the valid status "done", so it gets past validation and fails on the lookup.
    const std::pair<const char*, Json> refusals[] = {
        {"update_work", {{"id", id}, {"title", " "}, {"status", "nope"}}},
        {"update_work", {{"id", id}, {"title", "t"}, {"status", "nope"}}},
        {"update_work", {{"id", 999}, {"title", "t"}, {"status", "done"}}},
        {"archive_work", {{"id", 999}}},
        {"get_work_detail", {{"id", 999}}},
        {"delete_work", {{"id", 999}, {"confirmationName", "x"}, {"expectedRevision", 1}}},
    };
    // Matched to the refusals by position; both lists must have the same length and order, since
    // the loop runs over the refusals and indexes into this one.
    const char* expected[] = {"Work 标题 不能为空", "Work 状态 非法：nope", "not found: work",
                              "not found: work", "not found: work", "not found: work"};
    for (std::size_t i = 0; i < std::size(refusals); ++i) {
        EXPECT_EQ(error_of(f.invoke(refusals[i].first, refusals[i].second)), expected[i]) << refusals[i].first;
    }
}

TEST(WorksDelete, RetypedNameIsTrimmedButExactAndTheRevisionMustHold) {
    struct Case {
        const char* name;
        int revision_offset;
        bool deleted;
    };
    // Surrounding whitespace, including a line break and an ideographic space, is forgiven; letter
    // case and inner spaces are not. A revision that is off by one in either direction is refused,
    // so a higher number does not pass as newer.
    const Case cases[] = {
        {"Name", 0, true},   {" Name\u3000\n", 0, true}, {"name", 0, false},
        {"Na me", 0, false}, {"Name", -1, false},        {"Name", 1, false},
    };
    WorksFixture f;
    for (const Case& c : cases) {
        // Each row gets a new work of the same name. Refused ones remain in the database, which is
        // why later checks look up rows by id and not by title.
        const auto id = f.work("Name");
        const auto task = f.task(id, "kept");
        const auto deletions_before = f.count("SELECT COUNT(*) FROM activity_events WHERE event_type = 'work.deleted'");
        const Json reply = f.invoke("delete_work", {{"id", id},
                                                    {"confirmationName", c.name},
                                                    {"expectedRevision", f.revision(id) + c.revision_offset}});
        SCOPED_TRACE(c.name);
        if (c.deleted) {
            EXPECT_EQ(ok(reply), nullptr);
        } else {
            // A wrong name and a wrong revision share one message, so the reply does not say which
            // of the two failed.
            EXPECT_EQ(error_of(reply), "项目名称不一致或已更新，请刷新后重新确认");
        }
        // Counts the task only while it still has an owner. After a deletion the result is 0
        // because the owner was cleared; a refusal must leave the owner in place.
        const std::string task_owner = "SELECT COUNT(*) FROM tasks WHERE work_id IS NOT NULL AND id = " + std::to_string(task);
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM works WHERE id = " + std::to_string(id)), c.deleted ? 0 : 1);
        EXPECT_EQ(f.count(task_owner), c.deleted ? 0 : 1);
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events WHERE event_type = 'work.deleted'"),
                  deletions_before + (c.deleted ? 1 : 0));
    }

    const auto id = f.work("Name");
    const auto seen = f.revision(id);
    // Saving identical values is still a write, so the revision noted before it no longer permits
    // deletion, although the name is the same.
    ok(f.invoke("update_work", {{"id", id}, {"title", "Name"}, {"status", "active"}}));
    const Json args{{"id", id}, {"confirmationName", "Name"}, {"expectedRevision", seen}};
    EXPECT_EQ(error_of(f.invoke("delete_work", args)), "项目名称不一致或已更新，请刷新后重新确认");
    const Json fresh{{"id", id}, {"confirmationName", "Name"}, {"expectedRevision", f.revision(id)}};
    EXPECT_EQ(ok(f.invoke("delete_work", fresh)), nullptr);
    // Repeating a successful deletion reports the missing work, not the mismatch message.
    EXPECT_EQ(error_of(f.invoke("delete_work", fresh)), "not found: work");
}

// Stands in for a real folder watch and turns its destruction into a flag, so a test can tell
// whether the watcher was dropped without touching the file system.
class RecordingWatch : public FolderWatchHandle {
public:
    explicit RecordingWatch(bool& stopped) : stopped_(stopped) {}
    ~RecordingWatch() override { stopped_ = true; }

private:
    bool& stopped_;
};

TEST(WorksDelete, CascadeDetachesItemsRemovesOwnRowsAndStopsAnOrphanedWatcher) {
    WorksFixture f;
    const auto id = f.work("Study", "clinical");
    const auto other = f.work("Other");
    const auto task = f.task(id, "t");
    f.waiting(id, "w");
    f.calendar(id, "c", 10);
    const auto inbox = f.inbox(id);
    const auto point = f.resume_point(id, 5);
    f.event(100, "file.modified", id);
    ok(f.invoke("add_work_file_ref",
                {{"workId", id}, {"path", f.env.dir.path().string()}, {"label", "folder"}}));
    // This task belongs to the other work and is only linked to the study, so the deletion must
    // loosen the link and leave the owner alone.
    const auto linked = f.task(other, "linked");
    ok(f.link("task", linked, id, 0));
    // The first folder is linked to the study alone, the second to both works. Only the first is
    // left without a work after the deletion, and so only that one should be disabled.
    const auto folder = f.workspace("/data/study");
    f.link_workspace(id, folder);
    const auto shared = f.workspace("/data/shared");
    f.link_workspace(id, shared);
    f.link_workspace(other, shared);

    bool stopped = false;
    // The watched path matches the root of the folder that loses its last work, which is what ties
    // the watcher to this deletion.
    f.state.watcher.set(MainWorkspaceWatcher{std::make_unique<RecordingWatch>(stopped), "/data/study",
                                             std::make_shared<std::atomic<bool>>(false)});
    // The revision is read just before the call because creating the study with a category has
    // already raised it to 2.
    const Json args{{"id", id}, {"confirmationName", "Study"}, {"expectedRevision", f.revision(id)}};
    EXPECT_EQ(ok(f.invoke("delete_work", args)), nullptr);

    // Both the work and its resume point must leave a deletion marker, although the point is
    // removed only as part of the work.
    const std::string sources = "SELECT COUNT(*) FROM knowledge_deleted_sources WHERE source_id IN ('work:" +
                                std::to_string(id) + "', 'resume:" + std::to_string(point) + "')";
    // Owned items lose their work but stay, while resume points, file references and workspace
    // links of the work go. A single ownerless task is expected, since the linked one still has
    // its owner. The one remaining workspace link joins the other work to the shared folder, and
    // the relation row survives with its clinical work cleared.
    const std::pair<std::string, std::int64_t> expectations[] = {
        {"SELECT COUNT(*) FROM tasks WHERE work_id IS NULL", 1},
        {"SELECT COUNT(*) FROM waiting_items WHERE work_id IS NULL", 1},
        {"SELECT COUNT(*) FROM calendar_events WHERE work_id IS NULL", 1},
        {"SELECT COUNT(*) FROM activity_events WHERE work_id IS NULL AND event_type = 'file.modified'", 1},
        {"SELECT COUNT(*) FROM resume_points", 0},
        {"SELECT COUNT(*) FROM work_file_refs", 0},
        {"SELECT COUNT(*) FROM work_workspace_links", 1},
        {"SELECT enabled FROM workspaces WHERE root_path = '/data/study'", 0},
        {"SELECT enabled FROM workspaces WHERE root_path = '/data/shared'", 1},
        {"SELECT COUNT(*) FROM capture_context WHERE work_id IS NULL", 1},
        {"SELECT COUNT(*) FROM project_relations WHERE clinical_work_id IS NULL", 1},
        {sources, 2},
    };
    for (const auto& [sql, value] : expectations) EXPECT_EQ(f.count(sql), value) << sql;
    // The expected ownerless count alone could be met by another row, so the seeded task is looked
    // up by id too.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks WHERE id = " + std::to_string(task)), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM inbox_items WHERE id = " + std::to_string(inbox)), 1);
    EXPECT_TRUE(stopped);
    // Stopping the watch is not enough: the state must also forget the path, or it would still
    // name a disabled folder.
    EXPECT_FALSE(f.state.watcher.watched_path());

    const Json deleted = f.db([](Connection& c) {
        // The event about the deletion has no work_id, as the work no longer exists. The id
        // survives in entity_id and the title in the text.
        auto s = c.query("SELECT work_id IS NULL, entity_type, entity_id, display_text FROM activity_events WHERE "
                         "event_type = 'work.deleted'");
        s.step();
        return Json{s.get_int(0), s.get_text(1), s.get_int(2), s.get_text(3)};
    });
    EXPECT_EQ(deleted, (Json{1, "work", id, "删除 Work Study"}));

    // The watcher of a folder that stays enabled keeps running.
    bool kept_stopped = false;
    f.state.watcher.set(MainWorkspaceWatcher{std::make_unique<RecordingWatch>(kept_stopped), "/data/shared",
                                             std::make_shared<std::atomic<bool>>(false)});
    // A work without any folder is deleted here, so no folder is orphaned and the running watcher
    // must not be touched. The literal revision 1 fits because it was created without a category
    // and not written since.
    const auto third = f.work("Third");
    ok(f.invoke("delete_work", {{"id", third}, {"confirmationName", "Third"}, {"expectedRevision", 1}}));
    EXPECT_FALSE(kept_stopped);
    EXPECT_EQ(f.state.watcher.watched_path(), "/data/shared");
}

TEST(WorksDelete, CollidingRollupRowsAreMergedInsteadOfFailingTheDeletion) {
    WorksFixture f;
    const auto id = f.work("Name");
    const auto ws = f.workspace("/r");
    // The first two rows differ only in their work. Once the work is cleared they describe the
    // same day, workspace and event type, so they must become one row. The other two have no
    // counterpart, because of their workspace and their date.
    f.db([&](Connection& c) {
        const char* sql =
            "INSERT INTO daily_activity_rollups (rollup_date, workspace_id, work_id, event_type, event_count, "
            "first_at, last_at, sample_text, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
        c.execute(sql, "2026-01-02", nullptr, id, "task.created", 3, 50, 90, "", 700);
        c.execute(sql, "2026-01-02", nullptr, nullptr, "task.created", 2, 40, 60, "", 800);
        c.execute(sql, "2026-01-02", ws, id, "task.created", 4, 10, 20, "mine", 900);  // no partner: set null
        c.execute(sql, "2026-01-03", nullptr, id, "task.created", 1, 70, 70, "alone", 600);
    });
    ok(f.invoke("delete_work", {{"id", id}, {"confirmationName", "Name"}, {"expectedRevision", 1}}));
    const Json rows = f.db([](Connection& c) {
        // Rows without a workspace sort as 0 and so come before the one with a real id on the same
        // date, which keeps the expected order fixed.
        auto s = c.query("SELECT rollup_date, workspace_id, work_id, event_count, first_at, last_at, sample_text, "
                         "created_at FROM daily_activity_rollups ORDER BY rollup_date, COALESCE(workspace_id, 0)");
        Json out = Json::array();
        while (s.step()) {
            // The work is reduced to 0 or 1, as all that matters here is whether a row still has
            // one.
            out.push_back({s.get_text(0), s.get_opt_int(1) ? Json(*s.get_opt_int(1)) : Json(), s.get_opt_int(2) ? 1 : 0,
                           s.get_int(3), s.get_int(4), s.get_int(5), s.get_text(6), s.get_int(7)});
        }
        return out;
    });
    // In the merged row the counts add up, 3 + 2 = 5, the first time is the smaller of 50 and 40,
    // the last time the larger of 90 and 60, and the creation time the earlier of 700 and 800. The
    // other rows change in nothing but their work.
    EXPECT_EQ(rows, (Json{{"2026-01-02", nullptr, 0, 5, 40, 90, "", 700},
                          {"2026-01-02", ws, 0, 4, 10, 20, "mine", 900},
                          {"2026-01-03", nullptr, 0, 1, 70, 70, "alone", 600}}));
}

TEST(WorksChecks, ItemWorkTargetAndDraftScope) {
    WorksFixture f;
    const auto open = f.work("Open");
    const auto archived = f.work("Archived");
    ok(f.invoke("archive_work", {{"id", archived}}));
    const auto folder = f.workspace("/data/a");
    struct Case {
        const char* kind;
        std::optional<std::int64_t> work_id;
        std::string error;
    };
    // An empty error means the target is accepted. A task may have no work, but a resume point
    // must have one. For an inbox item the work is not looked up, so even 999 passes.
    const Case targets[] = {
        {"task", std::nullopt, ""},
        {"calendar", open, ""},
        {"inbox", 999, ""},
        {"resume_point", std::nullopt, "works.work_required"},
        {"waiting", 999, "works.work_missing"},
        {"task", archived, "works.work_archived"},
        {"resume_point", archived, "works.work_archived"},
    };
    // Runs a check inside a db call and turns its outcome into a string, empty when nothing was
    // thrown. Only CodedError is handled; any other exception escapes and fails the test.
    const auto failure = [&](auto&& check) {
        try {
            f.db(check);
        } catch (const CodedError& e) {  // a refusal by its code, a missing record by its text
            return e.code().empty() ? std::string(e.what()) : e.code();
        }
        return std::string();
    };
    for (const Case& c : targets) {
        EXPECT_EQ(failure([&](Connection& conn) { check_item_work_target(conn, c.kind, c.work_id); }), c.error)
            << c.kind;
    }
    // Either a folder or a work is enough, but whatever is given must exist. A valid partner does
    // not excuse a bad one: folder 999 fails beside an open work. An archived work gets the same
    // answer as a missing one.
    const std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>, std::string> scopes[] = {
        {folder, std::nullopt, ""},
        {folder, open, ""},
        {std::nullopt, open, ""},
        {std::nullopt, std::nullopt, "works.work_or_directory_required"},
        {999, open, "not found: workspace"},
        {folder, archived, "not found: active work"},
        {std::nullopt, 999, "not found: active work"},
    };
    for (const auto& [workspace, work, error] : scopes) {
        EXPECT_EQ(failure([&](Connection& conn) { validate_work_or_workspace_scope(conn, workspace, work); }), error);
    }
}

TEST(WorksCommands, EveryCommandAnswersTheMissingDatabase) {
    testing::CommandFixture f(false);
    const std::string dir = f.env.dir.path().string();
    // The arguments are complete and well formed, and the path is a real directory, so a refusal
    // cannot come from parsing or from the path check before the database is reached.
    const std::pair<const char*, Json> calls[] = {
        {"list_works", Json::object()},
        {"create_work", {{"title", "t"}}},
        {"update_work", {{"id", 1}, {"title", "t"}, {"status", "done"}}},
        {"archive_work", {{"id", 1}}},
        {"delete_work", {{"id", 1}, {"confirmationName", "t"}, {"expectedRevision", 1}}},
        {"get_work_detail", {{"id", 1}}},
        {"add_work_file_ref", {{"workId", 1}, {"path", dir}}},
        {"update_work_file_ref", {{"id", 1}, {"pinned", true}}},
        {"remove_work_file_ref", {{"id", 1}}},
        {"set_project_category", {{"workId", 1}, {"expectedRevision", 1}}},
        {"get_clinical_link", {{"entityKind", "task"}, {"entityId", 1}}},
        {"set_clinical_link", {{"entityKind", "task"}, {"entityId", 1}, {"expectedRevision", 0}}},
    };
    for (const auto& [cmd, args] : calls) EXPECT_EQ(error_of(f.invoke(cmd, args)), "数据库未初始化") << cmd;
}

TEST(MattersChecks, EnsureWorkOpen) {
    MattersFixture f;
    const std::int64_t paused = f.add_work("p", "paused");
    const std::int64_t archived = f.add_work("a", "archived");
    // Folds success and refusal into one string, so that a missing exception shows up as "ok" in
    // the comparison.
    const auto outcome = [&](std::optional<std::int64_t> id) -> std::string {
        try {
            ensure_work_open(f.state.db, id);
            return "ok";
        } catch (const CommandError& e) {
            return e.what();
        }
    };
    EXPECT_EQ(outcome(std::nullopt), "ok");
    // Open means not archived: a paused work still accepts items.
    EXPECT_EQ(outcome(paused), "ok");
    EXPECT_EQ(outcome(archived), "work_id 对应的 Work 已归档");
    EXPECT_EQ(outcome(999), "work_id 无效：Work 不存在");
}

TEST(MattersChecks, EnsureWorkOpenWithoutDatabase) {
    testing::CommandFixture none(false);
    // Without a work id there is nothing to look up, so the check must pass even when no database
    // is there.
    EXPECT_NO_THROW(ensure_work_open(none.state.db, std::nullopt));
    try {
        ensure_work_open(none.state.db, 1);
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case.
        ADD_FAILURE();
    } catch (const CommandError& e) {
        EXPECT_STREQ(e.what(), "数据库未初始化");
    }
}

}  // namespace
}  // namespace qalo
