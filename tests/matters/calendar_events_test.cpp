/*
 * Runs the calendar commands through MattersFixture, whose `ok` gives a command's result and
 * `error` its refusal text, and checks both the answers and the stored rows. Listing is tested
 * twice: with a few events whose ranges can be worked out by hand, then with events of many
 * lengths against a plain query over the same table. That second test also reads the query plan,
 * since the list must be right and also come from its indexes. The last test covers the JSON form
 * of an event that was never stored.
 */
#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "matters/calendar_events.hpp"
#include "matters/matters_fixture.hpp"

namespace qalo {
namespace {

using testing::ids_of;
using testing::keys_of;
using testing::MattersFixture;

// Starts from arguments that pass and lets `extra` replace or add keys, so a case names only what
// it changes. With startAt at 1000, an endAt of 999 is just too early.
Json event_args(Json extra) {
    Json args{{"title", "组会"}, {"startAt", 1000}, {"allDay", false}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return args;
}

// Cases with several mistakes fix the order of the checks: title, then kind, then end time. Titles
// are trimmed before the check, but a kind must match exactly, so a capital letter or a leading
// space is refused.
TEST(MattersCalendar, RefusalsAndWhatIsStored) {
    MattersFixture f;
    const std::int64_t archived = f.add_work("旧", "archived");
    struct Case {
        Json extra;
        std::string error;
    };
    const Case cases[] = {
        {{{"title", "  "}}, "日程标题 不能为空"},
        {{{"kind", "Meeting"}}, "日程类型 非法：Meeting"},
        {{{"kind", " meeting"}}, "日程类型 非法： meeting"},
        {{{"kind", ""}}, "日程类型 非法："},
        {{{"endAt", 999}}, "结束时间不能早于开始时间"},
        {{{"workId", archived}}, "work_id 对应的 Work 已归档"},
        {{{"title", ""}, {"kind", "bad"}, {"endAt", 1}}, "日程标题 不能为空"},
        {{{"kind", "bad"}, {"endAt", 1}}, "日程类型 非法：bad"},
        {{{"allDay", 1}}, "invalid args `allDay` for command `create_calendar_event`: invalid type: integer `1`, "
                          "expected a boolean"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.error("create_calendar_event", event_args(c.extra)), c.error) << c.extra.dump();
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM calendar_events"), 0);

    // An end equal to the start is allowed. Title and notes are stored trimmed, and a location of
    // blanks becomes null.
    const Json event = f.ok("create_calendar_event",
                            event_args({{"title", " 组会 "}, {"endAt", 1000}, {"location", "  "}, {"kind", "meeting"},
                                        {"allDay", true}, {"notes", " 带电脑 "}}));
    EXPECT_EQ(keys_of(event), (std::vector<std::string>{"id", "work_id", "title", "start_at", "end_at", "all_day",
                                                         "location", "notes", "kind", "created_at", "updated_at"}));
    EXPECT_EQ(event["title"], "组会");
    EXPECT_TRUE(event["location"].is_null());
    EXPECT_EQ(event["notes"], "带电脑");
    EXPECT_EQ(event["all_day"], true);
    EXPECT_EQ(event["created_at"], event["updated_at"]);

    // An update replaces the whole event and does not merge: the kind, notes and end that are left
    // out here go back to `other` and null.
    EXPECT_EQ(f.ok("update_calendar_event", event_args({{"id", event["id"]}, {"location", nullptr}})), nullptr);
    const Json updated = f.ok("list_calendar_events", {{"start", 0}, {"end", 5000}})[0];
    EXPECT_EQ(updated["kind"], "other");
    EXPECT_TRUE(updated["notes"].is_null());
    EXPECT_TRUE(updated["end_at"].is_null());
    EXPECT_EQ(updated["all_day"], false);
    EXPECT_EQ(f.error("update_calendar_event", event_args({{"id", 999}})), "not found: calendar_event");
    EXPECT_EQ(f.error("update_calendar_event", event_args({{"id", event["id"]}, {"workId", archived}})),
              "work_id 对应的 Work 已归档");

    const std::int64_t id = event["id"].get<std::int64_t>();
    // Deleting the event must also mark the proposal it came from as deleted.
    const std::int64_t proposal = f.add_outcome_proposal("calendar", id);
    EXPECT_EQ(f.ok("delete_calendar_event", {{"id", id}}), nullptr);
    EXPECT_EQ(f.error("delete_calendar_event", {{"id", id}}), "not found: 记录");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM ai_proposals WHERE status = 'deleted' AND id = " + std::to_string(proposal)),
              1);
}

// An event is listed when it starts no later than the range end and either has no end or ends no
// earlier than the range start. For 300..400 this keeps `touching`, which ends at 300, and
// `at_end`, which starts at 400, but drops `ended` at 299 and `later` at 401.
TEST(MattersCalendar, RangesAreInclusiveAndOpenEndedEventsStayVisible) {
    MattersFixture f;
    const std::int64_t work = f.add_work("课题");
    const auto add = [&](std::int64_t start, std::optional<std::int64_t> end, std::optional<std::int64_t> w) {
        return f.db([&](Connection& c) {
            CalendarFields fields;
            fields.work_id = w;
            fields.title = "e";
            fields.start_at = start;
            fields.end_at = end;
            fields.kind = "other";
            return insert_calendar_event(c, fields).id;
        });
    };
    const std::int64_t january = add(100, std::nullopt, std::nullopt);   // open-ended
    const std::int64_t ended = add(200, 299, work);                       // ends before 300
    const std::int64_t touching = add(250, 300, std::nullopt);            // ends at the range start
    const std::int64_t at_end = add(400, 450, work);                      // starts at the range end
    const std::int64_t later = add(401, std::nullopt, work);
    const std::int64_t same_start = add(100, 120, work);
    using Ids = std::vector<std::int64_t>;
    struct Case {
        std::int64_t start, end;
        Ids expected;
    };
    const Case cases[] = {
        {300, 400, Ids{january, touching, at_end}},
        {10'000, 20'000, Ids{january, later}},
        {400, 300, Ids{january}},  // reversed range: used as given
        {0, 99, Ids{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids_of(f.ok("list_calendar_events", {{"start", c.start}, {"end", c.end}})), c.expected)
            << c.start << ".." << c.end;
    }
    // With a work id the range no longer filters: 0..0 matches none of these events, yet all four
    // of the work come back, ordered by start. The range must still be sent, as the refusal below
    // shows.
    EXPECT_EQ(ids_of(f.ok("list_calendar_events", {{"start", 0}, {"end", 0}, {"workId", work}})),
              (Ids{same_start, ended, at_end, later}));
    EXPECT_EQ(f.error("list_calendar_events", {{"workId", work}}),
              "invalid args `start` for command `list_calendar_events`: command list_calendar_events missing required "
              "key start");
}

// Each length class is read back only as far as its longest event can reach: events
// at the edges of every class must still be found, exactly as the plain filter finds them.
TEST(MattersCalendar, LongEventsOfEveryLengthAreFoundThroughIndexRangesOnly) {
    MattersFixture f;
    constexpr std::int64_t day = 86400;
    // The lengths come in pairs, one second short of a day, a week, 31 days and 366 days, and
    // exactly that long, so a bound that is off by one loses an event. The last two are far longer
    // than any pair and an event that ends before it starts.
    const std::int64_t lengths[] = {0, 3600, day - 1, day, 7 * day - 1, 7 * day, 31 * day - 1, 31 * day,
                                    366 * day - 1, 366 * day, 3000 * day, -5};
    const std::int64_t week = 400 * day;  // the range [week, week + 7 days]
    f.db([&](Connection& c) {
        for (const std::int64_t length : lengths) {
            // Ending just before, at, and just after the range start, and inside it.
            for (const std::int64_t end : {week - 1, week, week + 1, week + 3 * day}) {
                c.execute("INSERT INTO calendar_events (title, start_at, end_at, created_at, updated_at) VALUES "
                          "('e', ?1, ?2, 1, 1)",
                          end - length, end);
            }
        }
        // Open-ended events have no length, so only their start matters; the last one starts a
        // second after the range and must stay out.
        for (const std::int64_t start : {std::int64_t{0}, week - 1, week, week + 7 * day, week + 7 * day + 1}) {
            c.execute("INSERT INTO calendar_events (title, start_at, created_at, updated_at) VALUES ('e', ?1, 1, 1)",
                      start);
        }
    });
    // NOT INDEXED keeps SQLite from using the indexes under test, so the expected ids come from an
    // independent walk of the table. The sort has to match the command's, as the lists are
    // compared in order.
    const auto reference = [&](std::int64_t start, std::int64_t end) {
        return f.db([&](Connection& c) {
            std::vector<std::int64_t> ids;
            Statement rows = c.query("SELECT id FROM calendar_events NOT INDEXED WHERE start_at <= ?2 AND (end_at "
                                     "IS NULL OR end_at >= ?1) ORDER BY start_at, id",
                                     start, end);
            while (rows.step()) ids.push_back(rows.get_int(0));
            return ids;
        });
    };
    // The ranges are a week, a single instant, a reversed pair, and a start at the smallest
    // integer, from which no length can be subtracted without overflow.
    for (const auto& [start, end] : {std::pair{week, week + 7 * day}, std::pair{week, week}, std::pair{week + 1, week},
                                     std::pair{std::numeric_limits<std::int64_t>::min(), week}}) {
        const std::vector<std::int64_t> expected = reference(start, end);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(ids_of(f.ok("list_calendar_events", {{"start", start}, {"end", end}})), expected)
            << start << ".." << end;
    }

    // EXPLAIN QUERY PLAN does not run the query, so zeros will do for the parameters. Column 3
    // holds the readable step.
    const std::string plan = f.db([](Connection& c) {
        std::string text;
        Statement rows = c.query("EXPLAIN QUERY PLAN " + calendar_events_in_range_sql(), 0, 0, 0, 0, 0, 0);
        while (rows.step()) text += rows.get_text(3) + "\n";
        return text;
    });
    // SCAN would mean walking a whole table or index, and TEMP B-TREE a separate sort of the rows
    // found.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_NE(plan.find("USING INDEX idx_calendar_span"), std::string::npos) << plan;
    EXPECT_NE(plan.find("USING INDEX idx_calendar_open"), std::string::npos) << plan;
}

// Keys are sorted here, unlike in the reply of create_calendar_event, which keeps the column
// order. The count of 11 is the same in both.
TEST(MattersCalendar, InMemoryValueHasSortedKeys) {
    CalendarEvent event;
    event.title = "t";
    event.kind = "other";
    const Json value = calendar_event_to_json_value(event);
    std::vector<std::string> keys = keys_of(value);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 11u);
}

}  // namespace
}  // namespace qalo
