/*
 * Drives the inbox commands through a fixture and checks both the JSON replies and the rows left
 * in the database. A capture enters as an inbox item, is listed or deleted, or is converted once
 * into a task, waiting item, calendar event or resume point, which marks the item processed and
 * links it to the new record. Refusal tests then look at the tables again, because a refused
 * conversion must leave the item open and no record behind. The last test skips the commands and
 * calls the conversion functions directly, since it needs two database connections competing for
 * one item.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "matters/calendar_events.hpp"
#include "matters/inbox_conversions.hpp"
#include "matters/inbox_items.hpp"
#include "matters/matters_fixture.hpp"
#include "storage/paths.hpp"
#include "works/resume_points.hpp"

namespace qalo {
namespace {

using testing::keys_of;
using testing::MattersFixture;

// The race test compares this text with the exception message, so it must match the wording
// exactly or the losing thread is not counted.
constexpr const char* already_processed = "这条收件箱内容已经处理，请勿重复转换";

// Goes through the create command, so the content is trimmed on the way in. A test that needs
// outer spaces kept has to insert the row itself.
std::int64_t add_inbox(MattersFixture& f, const std::string& content) {
    return f.ok("create_inbox_item", {{"content", content}})["id"].get<std::int64_t>();
}

TEST(MattersInbox, CaptureTrimsListsInOrderAndDeletes) {
    MattersFixture f;
    // The ideographic space U+3000 counts as blank just like ASCII space and newline, so this
    // content is empty after trimming.
    EXPECT_EQ(f.error("create_inbox_item", {{"content", " \u3000\n"}}), "收件箱内容不能为空");
    const Json item = f.ok("create_inbox_item", {{"content", "  买试剂  "}});
    // The whole key list is compared, so adding or dropping a reply field fails here.
    EXPECT_EQ(keys_of(item), (std::vector<std::string>{"id", "content", "created_at", "processed_at",
                                                        "converted_to_type", "converted_to_id"}));
    EXPECT_EQ(item["content"], "买试剂");
    EXPECT_TRUE(item["processed_at"].is_null());

    const std::int64_t a = add_inbox(f, "a");
    const std::int64_t b = add_inbox(f, "b");
    const std::int64_t c = add_inbox(f, "c");
    const std::int64_t d = add_inbox(f, "d");
    // Times are set by hand because rows created this quickly may share a timestamp. The first
    // item and a tie at 100, b gets 200, and the processed pair c and d get 300 and 50.
    f.db([&](Connection& conn) {
        conn.execute("UPDATE inbox_items SET created_at = 100 WHERE id IN (?1, ?2)", item["id"].get<std::int64_t>(), a);
        conn.execute("UPDATE inbox_items SET created_at = 200 WHERE id = ?1", b);
        conn.execute("UPDATE inbox_items SET created_at = 300, processed_at = 301 WHERE id = ?1", c);
        conn.execute("UPDATE inbox_items SET created_at = 50, processed_at = 301 WHERE id = ?1", d);
    });
    std::vector<std::int64_t> order;
    for (const Json& row : f.ok("list_inbox")) order.push_back(row["id"].get<std::int64_t>());
    // Open items come before processed ones, newest first within each group, and a tie goes to the
    // higher id. So b (200) leads, a precedes the first item at 100, and c comes fourth although
    // its 300 is the latest time of all.
    EXPECT_EQ(order, (std::vector<std::int64_t>{b, a, item["id"].get<std::int64_t>(), c, d}));

    EXPECT_EQ(f.ok("delete_inbox_item", {{"id", a}}), nullptr);
    EXPECT_EQ(f.error("delete_inbox_item", {{"id", a}}), "not found: 记录");
    // Deleting leaves a marker keyed by "inbox:" plus the id. The failed second delete must not
    // add another.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM knowledge_deleted_sources WHERE source_id = 'inbox:" +
                      std::to_string(a) + "'"),
              1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM inbox_items"), 4);
}

// One conversion of each kind: its arguments, the table it writes and what to check.
struct Conversion {
    const char* cmd;
    // Expected in the item's converted_to_type after the conversion.
    const char* kind;
    const char* table;
    // A function rather than fixed JSON, because the ids exist only once the test has set up its
    // database. Kinds that need no work ignore the second argument.
    std::function<Json(std::int64_t inbox, std::int64_t work)> args;
    std::function<void(const Json& record)> check;
};

std::vector<Conversion> conversions() {
    return {
        {"convert_inbox_to_task", "task", "tasks",
         [](std::int64_t inbox, std::int64_t) {
             // A title of only spaces and U+3000 counts as not given, so the captured text is used
             // instead. Null notes fall back to the same text, and null priority becomes "normal".
             return Json{{"inboxId", inbox}, {"title", " \u3000"}, {"priority", nullptr}, {"notes", nullptr}};
         },
         [](const Json& r) {
             EXPECT_EQ(r["title"], " 约 王老师 ");
             EXPECT_EQ(r["notes"], " 约 王老师 ");
             EXPECT_EQ(r["priority"], "normal");
             EXPECT_EQ(r["status"], "next");
         }},
        {"convert_inbox_to_waiting", "waiting", "waiting_items",
         [](std::int64_t inbox, std::int64_t work) {
             // A title that is given gets trimmed, unlike the captured text that fills in the
             // notes. The omitted waiting_for is stored as an empty string, not null.
             return Json{{"inboxId", inbox}, {"workId", work}, {"title", " 等答复 "}, {"followUpAt", 900}};
         },
         [](const Json& r) {
             EXPECT_EQ(r["title"], "等答复");
             EXPECT_EQ(r["waiting_for"], "");
             EXPECT_EQ(r["notes"], " 约 王老师 ");
             EXPECT_EQ(r["follow_up_at"], 900);
             EXPECT_EQ(r["status"], "open");
         }},
        {"convert_inbox_to_calendar", "calendar", "calendar_events",
         [](std::int64_t inbox, std::int64_t) {
             // An end equal to the start is accepted; only an earlier end is refused, as the 5 and
             // 4 case further down shows. Title, notes and kind are left out to exercise their
             // defaults.
             return Json{{"inboxId", inbox}, {"startAt", 1000}, {"endAt", 1000}, {"allDay", false}};
         },
         [](const Json& r) {
             EXPECT_EQ(r["title"], " 约 王老师 ");
             EXPECT_EQ(r["notes"], " 约 王老师 ");
             EXPECT_TRUE(r["location"].is_null());
             EXPECT_EQ(r["kind"], "other");
             EXPECT_EQ(r["all_day"], false);
         }},
        {"convert_inbox_to_resume_point", "resume_point", "resume_points",
         [](std::int64_t inbox, std::int64_t work) {
             // The work is new and has no earlier resume point, so next_step and remember have
             // nothing to inherit and come back empty.
             return Json{{"inboxId", inbox}, {"workId", work}, {"currentState", " 已完成初稿 "}};
         },
         [](const Json& r) {
             EXPECT_EQ(r["current_state"], "已完成初稿");
             EXPECT_EQ(r["next_step"], "");
             EXPECT_EQ(r["remember"], "");
             EXPECT_EQ(r["source"], "manual");
         }},
    };
}

TEST(MattersInbox, EachConversionHappensExactlyOnce) {
    for (const Conversion& conversion : conversions()) {
        SCOPED_TRACE(conversion.cmd);
        // A new fixture for each kind keeps the counts below absolute: one record, no events, and
        // a single inbox row at index 0.
        MattersFixture f;
        const std::int64_t work = f.add_work("课题");
        // Stored as captured elsewhere (WeChat, proposals): not trimmed.
        const std::int64_t inbox = f.db([](Connection& c) { return insert_inbox_item(c, " 约 王老师 ").id; });
        const Json record = f.ok(conversion.cmd, conversion.args(inbox, work));
        conversion.check(record);
        // A processed item stays in the list, now pointing at the record it became.
        const Json item = f.ok("list_inbox")[0];
        EXPECT_FALSE(item["processed_at"].is_null());
        EXPECT_EQ(item["converted_to_type"], conversion.kind);
        EXPECT_EQ(item["converted_to_id"], record["id"]);

        // The same valid arguments are sent again, so the item's processed state is the only
        // reason left to refuse.
        EXPECT_EQ(f.error(conversion.cmd, conversion.args(inbox, work)), already_processed);
        // Only one item was inserted, so the next id cannot exist.
        EXPECT_EQ(f.error(conversion.cmd, conversion.args(inbox + 1, work)), "not found: inbox_item");
        // Still one row after the two refused calls, so neither of them inserted a record.
        EXPECT_EQ(f.count(std::string("SELECT COUNT(*) FROM ") + conversion.table), 1);
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events"), 0);
    }
}

TEST(MattersInbox, ConversionArgumentsAreCheckedBeforeTheItem) {
    MattersFixture f;
    const std::int64_t archived = f.add_work("旧", "archived");
    const std::int64_t inbox = add_inbox(f, "x");
    struct Case {
        const char* cmd;
        Json args;
        std::string error;
    };
    // Item 999 does not exist, yet these cases report the bad argument instead of a missing item,
    // which proves the order of the checks. The archived work with a blank currentState also shows
    // that the work is checked before the text.
    const Case cases[] = {
        {"convert_inbox_to_task", {{"inboxId", 999}, {"priority", "Low"}}, "任务优先级 非法：Low"},
        {"convert_inbox_to_task", {{"inboxId", 999}, {"workId", archived}}, "work_id 对应的 Work 已归档"},
        {"convert_inbox_to_waiting", {{"inboxId", 999}, {"workId", 12345}}, "work_id 无效：Work 不存在"},
        {"convert_inbox_to_calendar", {{"inboxId", 999}, {"startAt", 5}, {"allDay", true}, {"kind", "Meeting"}},
         "日程类型 非法：Meeting"},
        {"convert_inbox_to_calendar", {{"inboxId", 999}, {"startAt", 5}, {"endAt", 4}, {"allDay", true}},
         "结束时间不能早于开始时间"},
        {"convert_inbox_to_resume_point", {{"inboxId", 999}, {"workId", archived}, {"currentState", " "}},
         "work_id 对应的 Work 已归档"},
        {"convert_inbox_to_resume_point", {{"inboxId", inbox}, {"workId", 12345}, {"currentState", "s"}},
         "work_id 无效：Work 不存在"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.error(c.cmd, c.args), c.error) << c.args.dump();
    const std::int64_t work = f.add_work("新");
    // With a valid work the check gets as far as the text, where U+3000 alone counts as empty.
    EXPECT_EQ(f.error("convert_inbox_to_resume_point", {{"inboxId", inbox}, {"workId", work}, {"currentState", "\u3000"}}),
              "项目进度 不能为空");
    // The refusals that named this real item must not have marked it processed.
    EXPECT_TRUE(f.ok("list_inbox")[0]["processed_at"].is_null());
}

TEST(MattersInbox, ProgressConversionCarriesTheLatestPointOver) {
    MattersFixture f;
    const std::int64_t work = f.add_work("课题");
    f.ok("create_resume_point", {{"workId", work}, {"currentState", "a"}, {"nextStep", "写方法"}, {"remember", "带U盘"}});
    const std::int64_t inbox = add_inbox(f, "x");
    // nextStep and remember are omitted, so they are filled from the work's latest point;
    // currentState is given and is not inherited.
    const Json point = f.ok("convert_inbox_to_resume_point", {{"inboxId", inbox}, {"workId", work}, {"currentState", "b"}});
    EXPECT_EQ(point["next_step"], "写方法");
    EXPECT_EQ(point["remember"], "带U盘");
}

// A clinical study link of the capture goes with it, or the whole conversion is refused.
TEST(MattersInbox, ClinicalLinkIsCarriedOrTheConversionRollsBack) {
    MattersFixture f;
    const std::int64_t study = f.add_work("研究A", "active", "clinical");
    const std::int64_t other_study = f.add_work("研究B", "active", "clinical");
    // Each call makes a new item tied to the first study. The relation row is written straight to
    // the table, since the create command is given only the content.
    const auto linked_inbox = [&] {
        const std::int64_t inbox = add_inbox(f, "随访");
        f.db([&](Connection& c) {
            c.execute("INSERT INTO project_relations (entity_kind, entity_id, clinical_work_id, created_at, updated_at) "
                      "VALUES ('inbox', ?1, ?2, 1, 1)",
                      inbox, study);
        });
        return inbox;
    };
    const std::int64_t refused = linked_inbox();
    // The target work is study B while the item is linked to study A, and the conversion refuses
    // to choose between them.
    EXPECT_EQ(f.error("convert_inbox_to_task", {{"inboxId", refused}, {"workId", other_study}}),
              "原记录关联了另一项临床研究，请先核对归属和研究关联");
    // No task may survive the refusal, and the item must still be open so that it can be converted
    // later.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM inbox_items WHERE processed_at IS NULL"), 1);

    const std::int64_t carried = linked_inbox();
    // No work is named here, so nothing contradicts the link and the conversion goes through.
    const Json event =
        f.ok("convert_inbox_to_calendar", {{"inboxId", carried}, {"startAt", 10}, {"allDay", false}, {"title", "访视"}});
    EXPECT_EQ(event["title"], "访视");
    // The link has to exist under the new event's own kind and id, pointing at the same study as
    // the item did.
    EXPECT_EQ(f.count("SELECT clinical_work_id FROM project_relations WHERE entity_kind = 'calendar' AND entity_id = " +
                      std::to_string(event["id"].get<std::int64_t>())),
              study);
}

// Two conversions of one item on separate connections: both wait on the write lock
// held elsewhere, then run one after the other; only the first may convert.
TEST(MattersInbox, RacingConversionsOnTwoConnectionsConvertOnce) {
    using Convert = std::function<void(Connection&, std::int64_t inbox, std::int64_t work)>;
    // Wraps the four functions in one signature so that a single loop can race them. Kinds that
    // need no work ignore that parameter.
    const std::pair<const char*, Convert> kinds[] = {
        {"task", [](Connection& c, std::int64_t inbox, std::int64_t) {
             convert_inbox_item_to_task(c, InboxToTask{inbox, std::nullopt, std::nullopt, "normal", std::nullopt,
                                                       std::nullopt});
         }},
        {"waiting", [](Connection& c, std::int64_t inbox, std::int64_t) {
             convert_inbox_item_to_waiting(c, InboxToWaiting{inbox, std::nullopt, std::nullopt, "", std::nullopt});
         }},
        {"calendar", [](Connection& c, std::int64_t inbox, std::int64_t) {
             CalendarFields fields;
             fields.start_at = 1;
             fields.kind = "other";
             convert_inbox_item_to_calendar_event(c, inbox, fields);
         }},
        {"resume_point", [](Connection& c, std::int64_t inbox, std::int64_t work) {
             convert_inbox_item_to_resume_point(c, inbox, work, "s");
         }},
    };
    for (const auto& [kind, convert] : kinds) {
        SCOPED_TRACE(kind);
        MattersFixture f;
        const std::int64_t work = f.add_work("课题");
        const std::int64_t inbox = add_inbox(f, "x");
        Connection blocker = open_database(database_path());
        // BEGIN IMMEDIATE takes SQLite's write lock at once rather than at the first write, so
        // both threads are held back before they can convert.
        blocker.execute_batch("BEGIN IMMEDIATE");
        std::atomic<int> converted{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // A structured binding cannot be captured by reference portably before C++20, so
            // convert is copied in by name. The other references stay valid because the threads
            // are joined inside this loop pass.
            threads.emplace_back([&, convert = convert] {
                try {
                    // Each thread opens its own connection, inside the try block because an
                    // exception leaving a thread would end the process.
                    Connection own = open_database(database_path());
                    convert(own, inbox, work);
                    ++converted;
                } catch (const std::exception& e) {
                    // Only the already-processed message counts as a refusal. A lock timeout or
                    // other error raises neither counter, and the checks below then fail.
                    if (std::string(e.what()) == already_processed) ++refused;
                }
            });
        }
        // Long enough for both to be waiting on the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Frees the lock without having written anything, so the outcome depends on the two
        // threads alone.
        blocker.execute_batch("COMMIT");
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(converted.load(), 1);
        EXPECT_EQ(refused.load(), 1);
        // kind is a C string, so it is wrapped in std::string to compare the text and not the
        // pointers.
        const std::string table = std::string(kind) == "task"      ? "tasks"
                                  : std::string(kind) == "waiting" ? "waiting_items"
                                  : std::string(kind) == "calendar" ? "calendar_events"
                                                                    : "resume_points";
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM " + table), 1);
    }
}

}  // namespace
}  // namespace qalo
