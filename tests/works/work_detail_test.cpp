/*
 * Checks what the detail reply of a work gathers and how its file references are kept. The tests
 * seed rows through the fixture, partly by direct SQL where a command could not give exact
 * timestamps or a dangling link, then read them back through get_work_detail. Ids are compared as
 * ordered lists, so the sort order and the tie breaks are part of what is checked. The file
 * reference test runs in sequence on one work: refusals first, then additions, then label and pin
 * changes, and last the changes made after archiving.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/json_fields.hpp"
#include "works/works_fixture.hpp"

namespace qalo {
namespace {

using testing::error_of;
using testing::ids_of;
using testing::keys_of;
using testing::ok;
using testing::WorksFixture;

TEST(WorkDetail, AFreshWorkHasEmptyFormsAndItsCreationEvent) {
    WorksFixture f;
    const Json work = f.create("Fresh");
    const Json detail = ok(f.invoke("get_work_detail", {{"id", work["id"]}}));
    // The names are compared as an ordered list, so moving a field in the reply fails this even
    // when its content is unchanged.
    EXPECT_EQ(keys_of(detail), (std::vector<std::string>{"work", "latest_resume", "resume_history", "files", "tasks",
                                                         "waiting", "calendar", "recent_activity", "clinical_links",
                                                         "linked_inbox"}));
    EXPECT_EQ(detail["work"], work);
    EXPECT_EQ(detail["latest_resume"], nullptr);
    // Sections without rows must come back as empty arrays, not as null or left out; only
    // latest_resume is null when there is nothing to show.
    for (const char* key : {"resume_history", "files", "tasks", "waiting", "calendar", "clinical_links", "linked_inbox"}) {
        EXPECT_EQ(detail[key], Json::array()) << key;
    }
    ASSERT_EQ(detail["recent_activity"].size(), 1u);
    const Json& event = detail["recent_activity"][0];
    EXPECT_EQ(keys_of(event), (std::vector<std::string>{"id", "timestamp", "event_type", "workspace_id", "work_id",
                                                        "entity_type", "entity_id", "path", "display_text",
                                                        "metadata_json", "dedupe_key"}));
    EXPECT_EQ(event["event_type"], "work.created");
    EXPECT_EQ(event["workspace_id"], nullptr);
    EXPECT_EQ(event["path"], nullptr);
    EXPECT_EQ(event["display_text"], "创建 Work Fresh");
}

// Links are made in the opposite order to the expected one, and their timestamps are then set by
// hand. That way the result can only come from the link's updated_at, not from the order of
// insertion or the task ids.
TEST(WorkDetail, OwnItemsThenLinkedOnesInLinkOrder) {
    WorksFixture f;
    const auto study = f.work("Study", "clinical");
    const auto other = f.work("Other", "non_clinical");
    const auto undated = f.task(study, "own undated");
    const auto later = f.task(study, "own later", 200);
    const auto sooner = f.task(study, "own sooner", 100);
    const auto first_link = f.task(other, "linked first");
    const auto second_link = f.task(std::nullopt, "linked second");
    const auto own_waiting = f.waiting(study, "own waiting");
    const auto linked_waiting = f.waiting(other, "linked waiting");
    const auto own_event = f.calendar(study, "own event", 50);
    const auto linked_event = f.calendar(other, "linked event", 10);
    const auto open_note = f.inbox(other);
    const auto done_note = f.inbox(std::nullopt, 99);
    for (const auto& [kind, id] : std::vector<std::pair<std::string, std::int64_t>>{
             {"task", second_link}, {"task", first_link}, {"waiting", linked_waiting}, {"calendar", linked_event},
             {"inbox", open_note}, {"inbox", done_note}}) {
        // The revision 0 goes with an item that has no link row yet, which holds for all six items
        // here.
        ok(f.link(kind, id, study, 0));
    }
    f.db([&](Connection& c) {
        // The higher updated_at wins: first_link at 1000 comes before second_link at 900, although
        // second_link was linked earlier.
        c.execute("UPDATE project_relations SET updated_at = 1000 WHERE entity_kind = 'task' AND entity_id = ?1",
                  first_link);
        c.execute("UPDATE project_relations SET updated_at = 900 WHERE entity_kind = 'task' AND entity_id = ?1",
                  second_link);
        // A resolved waiting item stays in the list, so the waiting section does not filter by
        // status.
        c.execute("UPDATE waiting_items SET status = 'resolved' WHERE id = ?1", own_waiting);
        c.execute("UPDATE calendar_events SET all_day = 1 WHERE id = ?1", own_event);
        // A link whose item is gone is passed over.
        c.execute("INSERT INTO project_relations (entity_kind, entity_id, clinical_work_id, created_at, updated_at) "
                  "VALUES ('task', 9999, ?1, 1, 4000000000)",
                  study);
    });
    const Json detail = ok(f.invoke("get_work_detail", {{"id", study}}));
    // Own tasks come first, by due date: 100, then 200, then the one without a date. The linked
    // tasks follow in link order and are not mixed in by due date.
    EXPECT_EQ(ids_of(detail["tasks"]), (std::vector<std::int64_t>{sooner, later, undated, first_link, second_link}));
    EXPECT_EQ(ids_of(detail["waiting"]), (std::vector<std::int64_t>{own_waiting, linked_waiting}));
    // The own event at 50 stands before the linked one at 10, so start time does not sort across
    // the two groups.
    EXPECT_EQ(ids_of(detail["calendar"]), (std::vector<std::int64_t>{own_event, linked_event}));
    // done_note is linked as well but has a processed_at of 99, and processed inbox items are left
    // out.
    EXPECT_EQ(ids_of(detail["linked_inbox"]), (std::vector<std::int64_t>{open_note}));
    // Six links made by command plus the dangling one inserted by hand. The raw link list keeps
    // the dangling row, and its far-future updated_at puts it first, although the tasks section
    // skips it.
    EXPECT_EQ(detail["clinical_links"].size(), 7u);
    EXPECT_EQ(detail["clinical_links"][0]["entity_id"], 9999);
    EXPECT_EQ(detail["calendar"][0]["all_day"], true);
    EXPECT_EQ(detail["calendar"][1]["all_day"], false);
    EXPECT_EQ(keys_of(detail["tasks"][0]),
              (std::vector<std::string>{"id", "work_id", "title", "status", "priority", "due_at", "scheduled_start",
                                        "scheduled_end", "notes", "created_at", "updated_at", "completed_at"}));
    EXPECT_EQ(keys_of(detail["waiting"][0]),
              (std::vector<std::string>{"id", "work_id", "title", "waiting_for", "started_at", "follow_up_at", "status",
                                        "notes", "created_at", "updated_at", "resolved_at"}));
    EXPECT_EQ(keys_of(detail["linked_inbox"][0]),
              (std::vector<std::string>{"id", "content", "created_at", "processed_at", "converted_to_type",
                                        "converted_to_id"}));

    // The other work lists only its own items.
    const Json plain = ok(f.invoke("get_work_detail", {{"id", other}}));
    EXPECT_EQ(ids_of(plain["tasks"]), (std::vector<std::int64_t>{first_link}));
    // open_note was captured in the context of this work, but only a link brings an inbox item
    // into linked_inbox, so the list stays empty.
    EXPECT_EQ(plain["linked_inbox"], Json::array());
}

TEST(WorkDetail, ProgressPointsNewestFirstAndThirtyNewestEvents) {
    WorksFixture f;
    const auto id = f.work("W");
    const auto old_point = f.resume_point(id, 10);
    // Two points share the second 20, so the one inserted later has to be both the latest and the
    // first of the history.
    const auto tie_low = f.resume_point(id, 20);
    const auto tie_high = f.resume_point(id, 20);
    std::vector<std::int64_t> events;
    // Integer division gives neighbouring events the same second: i = 4 and i = 5 both get
    // 4000000002. The far-future base also ranks them above the work's own creation event, which
    // carries the current time.
    for (int i = 0; i < 35; ++i) events.push_back(f.event(4000000000 + i / 2, "task.created", id));
    f.event(5000, "task.created", f.work("Other"));

    const Json detail = ok(f.invoke("get_work_detail", {{"id", id}}));
    EXPECT_EQ(detail["latest_resume"]["id"], tie_high);
    EXPECT_EQ(keys_of(detail["latest_resume"]), (std::vector<std::string>{"id", "work_id", "current_state", "next_step",
                                                                          "remember", "source", "created_at"}));
    EXPECT_EQ(ids_of(detail["resume_history"]), (std::vector<std::int64_t>{tie_high, tie_low, old_point}));
    // Walking back from the last insert takes i = 34 down to 5. The cut falls between the tied
    // events 5 and 4, so the limit holds only if ties are broken by the higher id.
    std::vector<std::int64_t> expected(events.rbegin(), events.rbegin() + 30);
    EXPECT_EQ(ids_of(detail["recent_activity"]), expected);
}

TEST(WorkFileRefs, AddChecksPathThenWorkAndStoresWhatWasPrepared) {
    WorksFixture f;
    const auto file = f.env.dir / "protocol.pdf";
    std::ofstream(file) << "x";
    const auto open = f.work("Open");
    const auto archived = f.work("Archived");
    ok(f.invoke("archive_work", {{"id", archived}}));
    struct Case {
        Json args;
        std::string error;
    };
    // The rows pin the order of the checks. A missing path is reported even though work 999 does
    // not exist either, and the work errors appear only once the path is real. Workspace 77 passes
    // both checks and is refused when the row is saved.
    const Case refusals[] = {
        {{{"workId", open}, {"path", " \t"}}, "文件路径 不能为空"},
        {{{"workId", 999}, {"path", (f.env.dir / "missing").string()}}, "文件路径不存在，未创建关联"},
        {{{"workId", 999}, {"path", file.string()}}, "work_id 无效：Work 不存在"},
        {{{"workId", archived}, {"path", file.string()}}, "work_id 对应的 Work 已归档"},
        {{{"workId", open}, {"workspaceId", 77}, {"path", file.string()}}, "关联的记录已不存在，未能保存"},
        {{{"path", file.string()}},
         "invalid args `workId` for command `add_work_file_ref`: command add_work_file_ref missing required key workId"},
    };
    for (const Case& c : refusals) EXPECT_EQ(error_of(f.invoke("add_work_file_ref", c.args)), c.error) << c.args.dump();
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM work_file_refs"), 0);

    // The path is trimmed before it is stored, and a label of spaces turns into null.
    const Json first = ok(f.invoke("add_work_file_ref", {{"workId", open}, {"path", " " + file.string() + " "},
                                                         {"label", "  "}}));
    EXPECT_EQ(keys_of(first),
              (std::vector<std::string>{"id", "work_id", "workspace_id", "path", "label", "pinned", "created_at"}));
    EXPECT_EQ(first["path"], file.string());
    EXPECT_EQ(first["label"], nullptr);
    EXPECT_EQ(first["pinned"], false);
    EXPECT_EQ(first["workspace_id"], nullptr);
    const Json second =
        ok(f.invoke("add_work_file_ref", {{"workId", open}, {"path", file.string()}, {"label", " Protocol "}}));
    // The same path may be added to a work twice; each call makes its own row with its own label.
    EXPECT_NE(second["id"], first["id"]);
    EXPECT_EQ(second["label"], "Protocol");
    const Json folder = ok(f.invoke("add_work_file_ref", {{"workId", open}, {"path", f.env.dir.path().string()}}));
    // Adding a reference records no activity, so only the creation events of the two works exist.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events WHERE event_type <> 'work.created'"), 0);

    // Pinning moves a reference before the unpinned ones; labels pass unchanged.
    ok(f.invoke("update_work_file_ref", {{"id", folder["id"]}, {"label", ""}, {"pinned", true}}));
    // Null clears the label "Protocol". The empty string sent for the folder stays an empty
    // string, whereas adding with a blank label stores null.
    ok(f.invoke("update_work_file_ref", {{"id", second["id"]}, {"label", nullptr}, {"pinned", false}}));
    std::filesystem::remove(file);  // nothing re-checks the path
    Json files = ok(f.invoke("get_work_detail", {{"id", open}}))["files"];
    // The folder was added last and leads only because it is pinned. The unpinned ones keep the
    // order in which they were added.
    EXPECT_EQ(ids_of(files), (std::vector<std::int64_t>{folder["id"], first["id"], second["id"]}));
    EXPECT_EQ(files[0]["label"], "");
    EXPECT_EQ(files[0]["pinned"], true);
    EXPECT_EQ(files[2]["label"], nullptr);

    // Adding to an archived work is refused, but removing and pinning existing references must
    // still work after archiving.
    ok(f.invoke("archive_work", {{"id", open}}));
    EXPECT_EQ(ok(f.invoke("remove_work_file_ref", {{"id", first["id"]}})), nullptr);
    EXPECT_EQ(ok(f.invoke("update_work_file_ref", {{"id", second["id"]}, {"pinned", true}})), nullptr);
    EXPECT_EQ(error_of(f.invoke("remove_work_file_ref", {{"id", first["id"]}})), "not found: work_file_ref");
    EXPECT_EQ(error_of(f.invoke("update_work_file_ref", {{"id", first["id"]}, {"pinned", true}})),
              "not found: work_file_ref");
    // The pinned flag has no default: a call that wants to change just the label must send the
    // current flag along.
    EXPECT_EQ(error_of(f.invoke("update_work_file_ref", {{"id", second["id"]}, {"label", "x"}})),
              "invalid args `pinned` for command `update_work_file_ref`: command update_work_file_ref missing "
              "required key pinned");
}

}  // namespace
}  // namespace qalo
