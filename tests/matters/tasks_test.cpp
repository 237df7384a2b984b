/*
 * Drives the task and waiting-item commands through the dispatcher and checks their replies, error
 * texts, stored rows and activity events. Stored values are mostly read back with the list
 * commands; direct SQL sets states and times that a test needs exactly, counts rows and reads the
 * event log. Every test builds its own fixture and so starts from a fresh database, which lets the
 * list test name its rows by ids counted from 1. The last test runs with no database at all.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matters/matters_fixture.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

using testing::keys_of;
using testing::MattersFixture;

TEST(MattersTasks, RefusalsComeInTheirOrderAndWriteNothing) {
    MattersFixture f;
    const std::int64_t archived = f.add_work("旧项目", "archived");
    struct Case {
        const char* cmd;
        Json args;
        std::string error;
    };
    // Cases with several faults at once fix the order of the checks: argument types first, then
    // the title, the priority and the work. A blank title with a bad priority and an archived work
    // reports the title alone. For updates, the title is checked before the record is looked up,
    // so id 999 with an empty title isn't reported as not found. startedAt is required when a
    // waiting item is updated, though creating one works without it.
    const Case cases[] = {
        {"create_task", {{"title", " \u3000 "}}, "任务标题 不能为空"},
        {"create_task", {{"title", "a"}, {"priority", "High"}}, "任务优先级 非法：High"},
        {"create_task", {{"title", "a"}, {"priority", " high"}}, "任务优先级 非法： high"},
        {"create_task", {{"title", "a"}, {"workId", 999}}, "work_id 无效：Work 不存在"},
        {"create_task", {{"title", "a"}, {"workId", archived}}, "work_id 对应的 Work 已归档"},
        {"create_task", {{"title", " "}, {"priority", "bad"}, {"workId", archived}}, "任务标题 不能为空"},
        {"create_task", {{"title", "a"}, {"priority", "bad"}, {"workId", 999}}, "任务优先级 非法：bad"},
        {"create_task", {{"title", " "}, {"dueAt", "soon"}},
         "invalid args `dueAt` for command `create_task`: invalid type: string \"soon\", expected i64"},
        {"create_task", Json::object(),
         "invalid args `title` for command `create_task`: command create_task missing required key title"},
        {"update_task", {{"id", 999}, {"title", "a"}}, "not found: task"},
        {"update_task", {{"id", 999}, {"title", ""}}, "任务标题 不能为空"},
        {"create_waiting", {{"title", "\t"}}, "等待事项标题 不能为空"},
        {"create_waiting", {{"title", "a"}, {"workId", archived}}, "work_id 对应的 Work 已归档"},
        {"update_waiting", {{"id", 1}, {"title", "a"}},
         "invalid args `startedAt` for command `update_waiting`: command update_waiting missing required key "
         "startedAt"},
        {"update_waiting", {{"id", 999}, {"title", "a"}, {"startedAt", 5}}, "not found: waiting_item"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.error(c.cmd, c.args), c.error) << c.cmd << " " << c.args.dump();
    // Counts can't be negative, so the sum is 0 only if both tables are empty.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks") + f.count("SELECT COUNT(*) FROM waiting_items"), 0);
    // The archived work was inserted with SQL and logs nothing, so a single event here would come
    // from a refused command.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events"), 0);
}

TEST(MattersTasks, CreateStoresTrimmedTextsAndLogsTheCreation) {
    MattersFixture f;
    // An explicit null for dueAt is accepted like a missing one, and notes made only of blanks are
    // stored as null.
    const Json task = f.ok("create_task", {{"title", "  写报告\u3000"}, {"notes", " \u3000"}, {"dueAt", nullptr}});
    // Vectors are compared, so the order of the keys counts as well as their names.
    EXPECT_EQ(keys_of(task), (std::vector<std::string>{"id", "work_id", "title", "status", "priority", "due_at",
                                                        "scheduled_start", "scheduled_end", "notes", "created_at",
                                                        "updated_at", "completed_at"}));
    EXPECT_EQ(task["title"], "写报告");
    EXPECT_EQ(task["status"], "next");
    EXPECT_EQ(task["priority"], "normal");
    EXPECT_TRUE(task["notes"].is_null());
    EXPECT_TRUE(task["work_id"].is_null());
    // A new row starts with equal times; the update test below relies on updated_at moving on from
    // there.
    EXPECT_EQ(task["created_at"], task["updated_at"]);

    const std::int64_t work = f.add_work("课题");
    const Json waiting = f.ok("create_waiting", {{"title", "等回复"}, {"workId", work}});
    EXPECT_EQ(keys_of(waiting), (std::vector<std::string>{"id", "work_id", "title", "waiting_for", "started_at",
                                                           "follow_up_at", "status", "notes", "created_at",
                                                           "updated_at", "resolved_at"}));
    // A missing waitingFor is stored as an empty string and not as null, unlike notes. A missing
    // startedAt takes the creation time.
    EXPECT_EQ(waiting["waiting_for"], "");
    EXPECT_EQ(waiting["status"], "open");
    EXPECT_EQ(waiting["started_at"], waiting["created_at"]);
    EXPECT_EQ(waiting["updated_at"], waiting["created_at"]);

    const auto events = f.db([](Connection& c) {
        std::vector<std::string> out;
        // IFNULL is needed because joining text with NULL gives NULL in SQL, which would wipe out
        // the whole line of a task without a work.
        Statement s = c.query(
            "SELECT event_type || '|' || IFNULL(work_id, '-') || '|' || entity_type || '|' || entity_id || '|' || "
            "display_text FROM activity_events ORDER BY id");
        while (s.step()) out.push_back(s.get_text(0));
        return out;
    });
    // One event for each creation, in order, with the trimmed title in its text. The task has no
    // work and shows a dash; the waiting item carries its work's id.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "task.created|-|task|" + std::to_string(task["id"].get<std::int64_t>()) + "|创建任务 写报告",
                          "waiting.created|" + std::to_string(work) + "|waiting|" +
                              std::to_string(waiting["id"].get<std::int64_t>()) + "|创建等待事项 等回复"}));
}

TEST(MattersTasks, CreateWaitingKeepsAGivenStartTime) {
    MattersFixture f;
    // Three days back, 259200 seconds, so the given start can't be confused with the creation
    // time, which still comes from the clock.
    const std::int64_t days_ago = unix_now() - 3 * 86400;
    const Json item = f.ok("create_waiting", {{"title", "等批件"}, {"startedAt", days_ago}});
    EXPECT_EQ(item["started_at"], days_ago);
    EXPECT_GT(item["created_at"].get<std::int64_t>(), days_ago);
    EXPECT_EQ(item["updated_at"], item["created_at"]);
    // Read back through the list to show that the given start was stored and not just echoed in
    // the reply.
    EXPECT_EQ(f.ok("list_waiting")[0]["started_at"], days_ago);
    EXPECT_EQ(f.error("create_waiting", {{"title", "w"}, {"startedAt", "yesterday"}}),
              "invalid args `startedAt` for command `create_waiting`: invalid type: string \"yesterday\", expected i64");
}

// An update replaces the whole set of editable fields: what the call leaves out falls back to its
// default and doesn't keep its old value. Status and schedule aren't part of that set and must
// survive.
TEST(MattersTasks, UpdatesReplaceEveryEditableFieldAndKeepTheRest) {
    MattersFixture f;
    const std::int64_t work = f.add_work("课题");
    const Json task = f.ok("create_task",
                           {{"title", "t"}, {"priority", "high"}, {"dueAt", 500}, {"notes", "n"}, {"workId", work}});
    const std::int64_t id = task["id"].get<std::int64_t>();
    f.db([&](Connection& c) {
        // Set with SQL so that there is a schedule to preserve; updated_at isn't touched and still
        // equals created_at.
        c.execute("UPDATE tasks SET status='scheduled', scheduled_start=100, scheduled_end=200 WHERE id=?1", id);
    });
    // Only the title is sent, so priority returns to normal and due date, notes and work are
    // cleared. The command itself returns null, hence the read through the list.
    EXPECT_EQ(f.ok("update_task", {{"id", id}, {"title", " t2 "}}), nullptr);
    const Json once = f.ok("list_tasks")[0];
    EXPECT_EQ(once["title"], "t2");
    EXPECT_EQ(once["priority"], "normal");
    EXPECT_TRUE(once["due_at"].is_null());
    EXPECT_TRUE(once["notes"].is_null());
    EXPECT_TRUE(once["work_id"].is_null());
    EXPECT_EQ(once["status"], "scheduled");
    EXPECT_EQ(once["scheduled_start"], 100);
    EXPECT_EQ(once["scheduled_end"], 200);
    // updated_at must grow by at least 1 for each update, even within the same second: a task
    // created at T reads T+1 or more after the first update and T+2 or more after the second. A
    // plain clock value could repeat.
    EXPECT_GE(once["updated_at"].get<std::int64_t>(), task["created_at"].get<std::int64_t>() + 1);
    f.ok("update_task", {{"id", id}, {"title", "t3"}});
    EXPECT_GE(f.ok("list_tasks")[0]["updated_at"].get<std::int64_t>(), once["updated_at"].get<std::int64_t>() + 1);

    const Json waiting = f.ok("create_waiting", {{"title", "w"}, {"waitingFor", "张老师"}, {"followUpAt", 50}});
    // The follow-up at 100 lies before the start at 900 and is still accepted, so the two times
    // aren't checked against each other. waitingFor is left out and becomes empty again.
    f.ok("update_waiting", {{"id", waiting["id"]}, {"title", "w"}, {"startedAt", 900}, {"followUpAt", 100}});
    const Json stored = f.ok("list_waiting")[0];
    EXPECT_EQ(stored["waiting_for"], "");
    EXPECT_EQ(stored["started_at"], 900);
    EXPECT_EQ(stored["follow_up_at"], 100);
    EXPECT_EQ(stored["status"], "open");
}

TEST(MattersTasks, ListsFilterExactlyAndKeepTheirOrder) {
    MattersFixture f;
    const std::int64_t w1 = f.add_work("一");
    const std::int64_t w2 = f.add_work("二");
    f.db([&](Connection& c) {
        // Ids follow the order of the calls, as the numbers at the line ends show; the expected
        // lists below are made of these ids.
        const auto task = [&](std::optional<std::int64_t> work, const char* status, std::optional<std::int64_t> due) {
            c.execute("INSERT INTO tasks (work_id, title, status, due_at, created_at, updated_at) VALUES (?1,'t',?2,?3,1,1)",
                      work, status, due);
        };
        task(w1, "next", 300);                 // 1
        task(std::nullopt, "done", 100);       // 2
        task(w2, "next", std::nullopt);        // 3
        task(w1, "done", 100);                 // 4
        task(std::nullopt, "next", -5);        // 5
        const auto waiting = [&](std::optional<std::int64_t> work, const char* status,
                                 std::optional<std::int64_t> follow_up) {
            c.execute("INSERT INTO waiting_items (work_id, title, started_at, follow_up_at, status, created_at, "
                      "updated_at) VALUES (?1,'w',1,?2,?3,1,1)",
                      work, follow_up, status);
        };
        waiting(w1, "open", 200);              // 1
        waiting(std::nullopt, "open", std::nullopt);  // 2
        // Has the earliest follow-up of all but is resolved, which shows whether status or time
        // ranks first.
        waiting(w2, "resolved", 50);           // 3
        waiting(w1, "open", 100);              // 4
    });
    const auto ids = [&](const char* cmd, Json args) {
        std::vector<std::int64_t> out;
        for (const Json& row : f.ok(cmd, std::move(args))) out.push_back(row["id"].get<std::int64_t>());
        return out;
    };
    using Ids = std::vector<std::int64_t>;
    // Ordered by due time, ties by id, and no due time last: -5 is task 5, 100 is tasks 2 and 4,
    // 300 is task 1, and task 3 has none.
    EXPECT_EQ(ids("list_tasks", Json::object()), (Ids{5, 2, 4, 1, 3}));
    EXPECT_EQ(ids("list_tasks", {{"status", "done"}}), (Ids{2, 4}));
    // The status is matched exactly, so another case finds nothing.
    EXPECT_EQ(ids("list_tasks", {{"status", "Done"}}), Ids{});
    // An empty string is a filter that no row meets, while the null used below means no filter.
    EXPECT_EQ(ids("list_tasks", {{"status", ""}}), Ids{});
    EXPECT_EQ(ids("list_tasks", {{"status", "next"}, {"workId", w1}}), (Ids{1}));
    EXPECT_EQ(ids("list_tasks", {{"status", nullptr}, {"workId", w1}}), (Ids{4, 1}));
    // Open items come before resolved ones, then the follow-up time decides with nulls last: 100,
    // 200, none, and only then the resolved item with 50.
    EXPECT_EQ(ids("list_waiting", Json::object()), (Ids{4, 1, 2, 3}));
    EXPECT_EQ(ids("list_waiting", {{"workId", w1}}), (Ids{4, 1}));
    EXPECT_EQ(ids("list_waiting", {{"status", "resolved"}}), (Ids{3}));
}

TEST(MattersTasks, NoDatabaseGivesTheFixedText) {
    testing::CommandFixture none(false);
    for (const char* cmd : {"list_tasks", "list_waiting", "list_inbox", "list_manual_completions"}) {
        // The whole reply is compared, so it must hold the error and no other member.
        EXPECT_EQ(none.invoke(cmd), (Json{{"error", "数据库未初始化"}})) << cmd;
    }
    EXPECT_EQ(none.invoke("create_task", {{"title", "a"}}), (Json{{"error", "数据库未初始化"}}));
    // The work id would need a lookup of its own; the same text must come back with it and without
    // it.
    EXPECT_EQ(none.invoke("create_task", {{"title", "a"}, {"workId", 1}}), (Json{{"error", "数据库未初始化"}}));
}

}  // namespace
}  // namespace qalo
