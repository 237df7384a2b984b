/*
 * Checks the day's overview and the scheduling of tasks: which records get_today picks and in what
 * order, that it reads a single state while another thread writes, that statements shaped like its
 * reads use indexes, and which slots schedule_work_task accepts and logs. The caller passes the
 * day's bounds, so the tests can take them from real time zones or simply use 0 and 86400. The
 * filter for due tasks is tried alone on a small struct, and the rest runs on a fresh database.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matters/today.hpp"

namespace qalo {
namespace {

// Has only the two fields the filter needs, so the rule can be tried without a database or a full
// task record.
struct Task {
    std::string status;
    std::optional<std::int64_t> due_at;
};

TEST(SelectionRules, DueOpenTasksKeepTheBound) {
    // The bound itself is included: 100 stays and 101 goes. A finished task is dropped even when
    // it is due, and so is an open one with no due time.
    const auto kept = filter_due_open_tasks(std::vector<Task>{{"todo", 100}, {"todo", 101}, {"done", 50}, {"todo", {}}}, 100);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].due_at, 100);
}

}  // namespace
}  // namespace qalo

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include <sqlite3.h>

#include "matters/matters_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/local_time.hpp"

namespace qalo {
namespace {

using testing::keys_of;
using testing::MattersFixture;

// Falls back to content for rows without a title. The list's order is kept, so comparing the
// result checks the order too.
std::vector<std::string> titles(const Json& list) {
    std::vector<std::string> out;
    for (const Json& row : list) out.push_back(row.contains("title") ? row["title"].get<std::string>()
                                                                    : row["content"].get<std::string>());
    return out;
}

// The day's buckets hold [midnight, next midnight): the last second is today's, the
// next midnight is tomorrow's, also on days of 23 hours.
TEST(GetToday, BucketsEndBeforeTheNextMidnight) {
    struct Case {
        const char* zone;
        std::int64_t noon;
        std::int64_t hours;
    };
    const Case cases[] = {
        {"Asia/Shanghai", 1710043200, 24},     // 2024-03-10 12:00
        {"America/New_York", 1710086400, 23},  // 2024-03-10, clocks spring forward
        {"America/New_York", 1730653200, 25},  // 2024-11-03, clocks fall back
    };
    testing::EnvGuard env;
    for (const Case& c : cases) {
        // Must be set before local_day_of is called, which works out midnight in the zone in
        // force.
        env.set("TZ", c.zone);
        MattersFixture f;
        const LocalDay day = local_day_of(c.noon);
        // Proves that the zone took effect: with TZ ignored, the days of 23 and 25 hours would
        // measure otherwise. It stops the test, as the checks below mean nothing with wrong
        // bounds.
        ASSERT_EQ(day.end - day.start, c.hours * 3600) << c.zone;
        const auto task = [&](const std::string& title, std::optional<std::int64_t> due) {
            return f.ok("create_task", {{"title", title}, {"dueAt", due ? Json(*due) : Json(nullptr)}})["id"];
        };
        // Of the tasks made here, only the first two belong in today's list. There is no lower
        // limit, so one three days overdue counts, while one due exactly at day.end doesn't. The
        // finished task is left out, and so is the one scheduled for today, because it has no due
        // time.
        task("overdue", day.start - 86400 * 3);
        task("last second", day.end - 1);
        task("next midnight", day.end);
        f.ok("complete_task", {{"id", task("done today", day.start + 3600)}});
        f.ok("schedule_work_task", {{"id", task("scheduled, no due", std::nullopt)}, {"start", day.start + 3600}});

        const auto event = [&](const std::string& title, std::int64_t start, std::optional<std::int64_t> end) {
            f.ok("create_calendar_event", {{"title", title}, {"startAt", start},
                                           {"endAt", end ? Json(*end) : Json(nullptr)}, {"allDay", false}});
        };
        // An event with no end counts as still going on, however long ago it began. One that ends
        // exactly at the day's start is listed as well, so the lower bound includes its edge,
        // while one that starts at day.end is left out.
        event("open since last week", day.start - 86400 * 7, std::nullopt);
        event("ends at dayStart", day.start - 3600, day.start);
        event("across midnight", day.start - 3600, day.start + 1);
        event("at midnight", day.start, day.start);
        event("late", day.end - 1, day.end + 3600);
        event("tomorrow", day.end, day.end + 3600);

        const auto waiting = [&](const std::string& title, std::int64_t follow_up) {
            return f.ok("create_waiting", {{"title", title}, {"followUpAt", follow_up}})["id"];
        };
        waiting("follow up at last second", day.end - 1);
        waiting("follow up tomorrow", day.end);
        // Its follow-up falls inside the day, so only the resolved status can keep it out of the
        // list.
        f.ok("resolve_waiting", {{"id", waiting("resolved", day.start)}});

        const Json today = f.ok("get_today", {{"dayStart", day.start}, {"dayEnd", day.end}});
        EXPECT_EQ(titles(today["today_tasks"]), (std::vector<std::string>{"overdue", "last second"})) << c.zone;
        // Sorted by start time; the two events that both start an hour before midnight come in the
        // order they were created.
        EXPECT_EQ(titles(today["today_calendar"]),
                  (std::vector<std::string>{"open since last week", "ends at dayStart", "across midnight", "at midnight",
                                            "late"}))
            << c.zone;
        EXPECT_EQ(titles(today["waiting_followups"]), (std::vector<std::string>{"follow up at last second"})) << c.zone;
    }
}

TEST(GetToday, ContinueWorksAndPendingInbox) {
    MattersFixture f;
    // Active, paused and waiting works are expected in the overview, while the archived and the
    // finished one made below must not appear.
    const std::int64_t quiet = f.add_work("安静");
    const std::int64_t edited = f.add_work("刚改过", "paused");
    const std::int64_t busy = f.add_work("有动静", "waiting");
    f.add_work("归档", "archived");
    f.add_work("完成", "done");
    // The times are chosen so that the ranking can't come from updated_at alone: busy has 50 there
    // but an event at 900, and so goes ahead of edited, which has no events and counts with its
    // own 500.
    f.db([&](Connection& c) {
        c.execute("UPDATE works SET updated_at = 100 WHERE id = ?1", quiet);
        c.execute("UPDATE works SET updated_at = 500 WHERE id = ?1", edited);
        c.execute("UPDATE works SET updated_at = 50 WHERE id = ?1", busy);
        c.execute("INSERT INTO activity_events (timestamp, event_type, work_id, display_text) VALUES (900, 'x', ?1, 'x')",
                  busy);
    });
    f.ok("create_resume_point", {{"workId", quiet}, {"currentState", "写到第二章"}, {"nextStep", "补图"}, {"remember", ""}});
    const std::int64_t kept = f.ok("capture_work_note", {{"content", "待整理"}})["id"].get<std::int64_t>();
    const std::int64_t done = f.ok("capture_work_note", {{"content", "已转换"}})["id"].get<std::int64_t>();
    f.ok("convert_inbox_to_task", {{"inboxId", done}});

    // The day lies in 1970, yet the resume point and the notes were made just now: works and
    // pending notes aren't limited to the day's bounds.
    const Json today = f.ok("get_today", {{"dayStart", 0}, {"dayEnd", 86400}});
    EXPECT_EQ(keys_of(today), (std::vector<std::string>{"continue_works", "today_tasks", "today_calendar",
                                                         "waiting_followups", "inbox_pending"}));
    std::vector<std::int64_t> order;
    for (const Json& w : today["continue_works"]) order.push_back(w["work"]["id"].get<std::int64_t>());
    // The resume point logged an event for its work (now), so it leads.
    EXPECT_EQ(order, (std::vector<std::int64_t>{quiet, busy, edited}));
    EXPECT_EQ(today["continue_works"][0]["latest_resume"]["next_step"], "补图");
    EXPECT_EQ(today["continue_works"][1]["last_activity_at"], 900);
    EXPECT_EQ(today["continue_works"][2]["last_activity_at"], 500);
    // A work without a resume point or files still has both members, as null and as an empty
    // array.
    EXPECT_EQ(today["continue_works"][2]["latest_resume"], nullptr);
    EXPECT_EQ(today["continue_works"][2]["files"], Json::array());
    // The converted note has left the pending list, and only the untouched one remains.
    ASSERT_EQ(today["inbox_pending"].size(), 1u);
    EXPECT_EQ(today["inbox_pending"][0]["id"], kept);
}

// While another window converts notes to due tasks one by one, each committing between
// two statements of the overview, every note is in exactly one of its lists.
TEST(GetToday, ReadsOneSnapshotWhileNotesAreConverted) {
    MattersFixture f;
    std::vector<std::int64_t> notes;
    for (int i = 0; i < 6; ++i) notes.push_back(f.ok("capture_work_note", {{"content", fmt::format("n{}", i)}})["id"].get<std::int64_t>());
    // SQLite hands a trace callback one context pointer, so the fixture and the notes still to
    // convert travel together. pending is a copy that is used up from its end, while notes keeps
    // the full count for the final check.
    struct Hook {
        MattersFixture* f;
        std::vector<std::int64_t> pending;
    } hook{&f, notes};
    // SQLite calls this as a statement starts to run. One note is converted on each call, so the
    // lists would disagree if the overview's statements each read the newest state. It captures
    // nothing, because the C interface takes a plain function pointer.
    const auto convert_next = [](unsigned, void* context, void*, void*) -> int {
        auto* h = static_cast<Hook*>(context);
        if (h->pending.empty()) return 0;
        const std::int64_t id = h->pending.back();
        h->pending.pop_back();
        // Runs on its own thread because the calling one is in the middle of the read, and is
        // joined at once so that the conversion is finished before the overview goes on. The due
        // time 10 lies within the day from 0 to 86400, so the note moves from one list of the
        // overview to the other.
        std::thread writer([&] { h->f->ok("convert_inbox_to_task", {{"inboxId", id}, {"dueAt", 10}}); });
        writer.join();
        return 0;
    };
    const CommandSpec& spec = *std::find_if(commands::command_table().begin(), commands::command_table().end(),
                                            [](const CommandSpec& s) { return s.name == "get_today"; });
    Json today;
    std::thread window([&] {
        // The trace is set on the connection that db gives inside as_reader, and the command runs
        // in the same scope, so that its statements are the ones that fire the hook.
        f.state.db.as_reader([&] {
            f.db([&](Connection& c) { sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, convert_next, &hook); });
            IpcCall call;
            call.cmd = "get_today";
            call.args = std::make_shared<const Json>(Json{{"dayStart", 0}, {"dayEnd", 86400}});
            // An error is kept as a plain string, which fails the is_object check below and is
            // printed there.
            call.reply = [&](IpcReply reply) { today = reply.ok ? MattersFixture::result_of(reply) : Json(reply.error); };
            Dispatcher::run(spec, f.context, call);
            // The trace has to come off before the test ends: hook is declared after the fixture
            // and destroyed first, so a later statement on this connection would call back with a
            // dangling pointer.
            f.db([&](Connection& c) { sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });
        });
    });
    // today and hook are read only after the join, so the two threads don't touch them at the same
    // time.
    window.join();
    // Without this check the test could pass because nothing was written during the read.
    ASSERT_TRUE(hook.pending.size() < notes.size()) << "no conversion landed during the read";
    ASSERT_TRUE(today.is_object()) << today;
    // With six notes the sum must be 6. If a conversion showed up between the two reads, tasks
    // read first would give 0 + 5, and the inbox read first would give 6 + 1.
    EXPECT_EQ(today["today_tasks"].size() + today["inbox_pending"].size(), notes.size()) << today.dump();
}

// The overview's reads walk only open records and a work's newest activity, however
// many done or old ones there are: the plans of their shapes name the indexes.
TEST(GetToday, ReadsUseTheOpenAndNewestIndexes) {
    MattersFixture f;
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT id FROM tasks WHERE due_at <= ?1 AND status <> 'done' ORDER BY due_at, id", "idx_tasks_open_due"},
        {"SELECT id FROM waiting_items WHERE follow_up_at <= ?1 AND status = 'open' ORDER BY follow_up_at, id",
         "idx_waiting_status_followup"},
        {"SELECT id FROM activity_events WHERE 1=1 AND work_id = ? ORDER BY timestamp DESC, id DESC LIMIT 1",
         "idx_activity_work_time"},
    };
    for (const auto& [sql, index] : cases) {
        std::string plan;
        f.db([&](Connection& c) {
            // EXPLAIN QUERY PLAN reports the plan without running the query. Each statement has
            // one placeholder, bound to 1, and column 3 holds the readable detail of a plan step.
            Statement rows = c.query(std::string("EXPLAIN QUERY PLAN ") + sql, 1);
            while (rows.step()) plan += rows.get_text(3) + "\n";
        });
        EXPECT_NE(plan.find(index), std::string::npos) << plan;
        // SQLite names a temporary B-tree when it has to sort for itself; without one, the index
        // already delivers the rows in the order asked for.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

TEST(ScheduleWorkTask, RefusesBadSlotsBeforeReading) {
    MattersFixture f;
    const Json task = f.ok("create_task", {{"title", "写方案"}});
    struct Case {
        Json start, end;
    };
    // An end without a start, a start of zero, a negative start, and an end one second before the
    // start. An end equal to the start is allowed, as the next test shows.
    const Case bad[] = {{nullptr, 100}, {0, nullptr}, {-5, nullptr}, {200, 199}};
    for (const Case& c : bad) {
        EXPECT_EQ(f.error("schedule_work_task", {{"id", task["id"]}, {"start", c.start}, {"end", c.end}}),
                  "请检查安排的开始和结束时间")
            << c.start << " " << c.end;
    }
    // The slot is valid here, so the error is about the missing task and not the times.
    EXPECT_EQ(f.error("schedule_work_task", {{"id", 999}, {"start", 100}}), "not found: task");
    // The refused calls must leave neither an event nor a changed updated_at behind.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events WHERE event_type = 'task.scheduled'"), 0);
    EXPECT_EQ(f.ok("list_tasks")[0]["updated_at"], task["updated_at"]);
}

TEST(ScheduleWorkTask, MovesBetweenNextAndScheduledAndLogs) {
    MattersFixture f;
    const std::int64_t work = f.add_work("课题");
    const Json task = f.ok("create_task", {{"title", "写方案"}, {"workId", work}});
    // Only the id: for schedule_work_task the missing start means that the slot is taken away.
    const Json args{{"id", task["id"]}};
    const auto row = [&] { return f.ok("list_tasks")[0]; };

    // A slot of zero length, the shortest that is accepted.
    f.ok("schedule_work_task", {{"id", task["id"]}, {"start", 1000}, {"end", 1000}});
    Json now = row();
    EXPECT_EQ(now["status"], "scheduled");
    EXPECT_EQ(now["scheduled_start"], 1000);
    EXPECT_EQ(now["scheduled_end"], 1000);
    // Taking the slot away also moves the status back from scheduled to next.
    f.ok("schedule_work_task", args);
    now = row();
    EXPECT_EQ(now["status"], "next");
    EXPECT_EQ(now["scheduled_start"], nullptr);
    // Two calls within the second still raise the token twice.
    EXPECT_GE(now["updated_at"].get<std::int64_t>(), task["updated_at"].get<std::int64_t>() + 2);

    f.ok("complete_task", args);
    // A finished task takes the new start but stays done, so the status moves only for tasks that
    // are still open.
    f.ok("schedule_work_task", {{"id", task["id"]}, {"start", 2000}});
    now = row();
    EXPECT_EQ(now["status"], "done");
    EXPECT_EQ(now["scheduled_start"], 2000);

    // Setting and clearing a slot share one event type, so only the display text tells them apart.
    // The query also checks that the events carry the task and its work.
    const std::vector<std::string> texts = f.db([&](Connection& c) {
        std::vector<std::string> out;
        Statement s = c.query(
            "SELECT display_text FROM activity_events WHERE event_type = 'task.scheduled' AND work_id = ?1 "
            "AND entity_type = 'task' AND entity_id = ?2 ORDER BY id",
            work, task["id"].get<std::int64_t>());
        while (s.step()) out.push_back(s.get_text(0));
        return out;
    });
    // Three calls give three events, and the call on the finished task is logged like the others.
    EXPECT_EQ(texts, (std::vector<std::string>{"安排任务 写方案", "取消任务时间安排 写方案", "安排任务 写方案"}));
}

}  // namespace
}  // namespace qalo
