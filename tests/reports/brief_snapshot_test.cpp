/*
 * Checks how records become a brief snapshot, how the snapshot is hashed, and how its text is
 * written and read back. The collection tests write rows around the edges of the period and of
 * today, then inspect the JSON of the preview command. The hash and text tests call the collector
 * and the text functions directly. Caps, sort order and strictness of the reader are pinned by
 * exact values, so a change to any of them shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "analysis/brief.hpp"
#include "reports/brief_fixture.hpp"
#include "reports/brief_snapshot.hpp"
#include "util/json_reader.hpp"
#include "util/siphash.hpp"

namespace qalo {
namespace {

using testing::BriefFixture;
constexpr std::int64_t day = BriefFixture::day;

// A fact whose title is null or not a string gives "", so the positions still match the list.
std::vector<std::string> titles(const Json& facts) {
    std::vector<std::string> out;
    for (const Json& f : facts) out.push_back(f["title"].is_string() ? f["title"].get<std::string>() : "");
    return out;
}

TEST(BriefSnapshotHash, SipHashMatchesTheReferenceVectorsAndTheBriefHashIsSixteenDigits) {
    std::string key, message;
    // Bytes 0 to 14. The first is a zero byte, so the message needs a string that carries its
    // length. Fifteen bytes also leave a partial last block after the first eight, while the empty
    // message covers the case without any input.
    for (char i = 0; i < 15; ++i) message.push_back(i);
    EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message), 0xa129ca6149be45e5ULL);
    BriefSnapshot s;
    // The pattern has to match the whole string, so a hash with leading zeros must be padded to 16
    // digits.
    EXPECT_THAT(hash_brief_snapshot(s), ::testing::MatchesRegex("[0-9a-f]{16}"));
}

TEST(BriefSnapshotCollect, ListsAreCutToTheirCapsAndCountWhatTheyLose) {
    BriefFixture f;
    for (int i = 0; i < 201; ++i) f.add_activity(day - 1000 + i);
    for (int i = 0; i < 130; ++i) f.add_work("w" + std::to_string(i));
    for (int i = 0; i < 20; ++i) {
        // Archived projects with resume points must show up in neither list. They must not add to
        // the number of lost projects either.
        const std::int64_t archived = f.add_work("old", "archived");
        f.db([&](Connection& c) { c.execute("INSERT INTO resume_points(work_id,created_at) VALUES(?1,5)", archived); });
    }
    // created_at rises with the number, so the newest item is note 150 and has to come first in
    // the cut list.
    f.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<150) "
          "INSERT INTO inbox_items(content,created_at) SELECT 'note '||i, i FROM n");
    const Json s = f.snapshot();
    EXPECT_EQ(s["activity"].size(), 200u);
    EXPECT_EQ(s["works"].size(), 100u);
    EXPECT_EQ(s["resume_points"].size(), 0u);
    EXPECT_EQ(s["inbox"].size(), 100u);
    EXPECT_EQ(s["inbox"][0]["content"], "note 150");
    // 201 - 200 = 1 event and 130 - 100 = 30 projects. The 20 archived projects are not part of
    // the 30, and the 50 inbox items left out get no entry.
    EXPECT_EQ(s["truncated"], (Json{{"activity", 1}, {"works", 30}}));
    // Source counts give what the list holds after the cut, not the number of rows in the
    // database.
    EXPECT_EQ(s["source_counts"]["activity"], 200);
    EXPECT_EQ(s["source_counts"]["works"], 100);
}

TEST(BriefSnapshotCollect, ExactlyTwoHundredActivityEventsAreNotCut) {
    BriefFixture f;
    // Odd numbers are file changes, 100 of the 200 events. They appear in file_changes and still
    // count among the activity, which sits exactly at its cap and so reports no loss.
    for (int i = 0; i < 200; ++i) f.add_activity(day - 1000 + i, i % 2 ? "file.modified" : "task.created");
    const Json s = f.snapshot();
    EXPECT_EQ(s["activity"].size(), 200u);
    EXPECT_EQ(s["file_changes"].size(), 100u);
    EXPECT_EQ(s["truncated"], Json::object());
}

TEST(BriefSnapshotCollect, OpenTasksAreDueByTheEndOfTodayAndHighPriorityComesFirst) {
    BriefFixture f;
    f.add_task("normal", "next", "normal", std::nullopt, 10);
    f.add_task("high 20", "next", "high", day + 86400, 20);  // due exactly at the end of today
    f.add_task("other", "next", "low", day - 5, 30);
    f.add_task("high 40", "doing", "high", std::nullopt, 40);
    // Priority is compared with its exact case, so "HIGH" does not rank as high and lands behind
    // the normal tasks.
    f.add_task("HIGH", "next", "HIGH", std::nullopt, 50);
    // One second past the end of today, so it is left out although its priority is high.
    f.add_task("tomorrow", "next", "high", day + 86401, 60);
    f.add_task("done overdue", "done", "high", day - 100, 70);
    // Status is compared by exact case as well: "Done" is not "done", so this task still counts as
    // open.
    f.add_task("Done", "Done", "normal", std::nullopt, 5);
    const Json s = f.snapshot();
    // High comes first, then normal, then the others, and within a group the latest updated_at
    // leads: 40 before 20, 10 before 5, 50 before 30. The due time plays no part in the order,
    // since "high 40" has none.
    EXPECT_EQ(titles(s["tasks_open"]), (std::vector<std::string>{"high 40", "high 20", "normal", "Done", "HIGH", "other"}));
    EXPECT_TRUE(s["tasks_open"][0]["start_at"].is_null());
}

TEST(BriefSnapshotCollect, PeriodAndTodayBoundsAreInclusive) {
    BriefFixture f;
    // Completion times sit on both edges of the period and one second after it. A done task
    // without a completion time cannot be placed in the period and is left out.
    f.add_task("at start", "done", "normal", std::nullopt, 1, day - 86400);
    f.add_task("at end", "done", "normal", std::nullopt, 1, day);
    f.add_task("after", "done", "normal", std::nullopt, 1, day + 1);
    f.add_task("never completed", "done", "normal", std::nullopt, 1);
    // An event without an end that started 30 days earlier is still shown. One ending exactly at
    // the start of today is kept, one ending a second earlier is dropped, and so is one starting a
    // second after today ends.
    f.sql("INSERT INTO calendar_events(title,start_at,end_at,created_at,updated_at) VALUES"
          "('open-ended',1890864000,NULL,1,1),('ends at today start',1893450000,1893456000,1,1),"
          "('ended before',1893440000,1893455999,1,1),('tomorrow',1893542401,NULL,1,1)");
    const Json s = f.snapshot();
    EXPECT_EQ(titles(s["tasks_completed"]), (std::vector<std::string>{"at start", "at end"}));
    EXPECT_EQ(titles(s["calendar"]), (std::vector<std::string>{"open-ended", "ends at today start"}));
    EXPECT_TRUE(s["calendar"][0]["timestamp"].is_null());
}

TEST(BriefSnapshotCollect, AnEmptyDatabaseGivesEmptyListsAndZeroCounts) {
    BriefFixture f;
    const Json s = f.snapshot("en-US");
    for (const char* list : {"activity", "works", "resume_points", "tasks_open", "tasks_completed", "waiting",
                             "calendar", "inbox", "file_changes", "user_directions", "expert_context"}) {
        EXPECT_EQ(s[list], Json::array()) << list;
    }
    // A failure prints the name of the count, as the loop covers whatever counts the snapshot has.
    for (const auto& [name, count] : s["source_counts"].items()) EXPECT_EQ(count, 0) << name;
    EXPECT_EQ(s["locale"], "en-US");
    EXPECT_EQ(s["truncated"], Json::object());
}

TEST(BriefSnapshotCollect, TheHashFollowsTheRecordsAndTheLocale) {
    BriefFixture f;
    f.add_work("研究");
    // Collects afresh on each call with the same date and bounds, so only the records or the
    // locale can change the result.
    const auto hash = [&](const std::string& locale) {
        return f.db([&](Connection& c) {
            return hash_brief_snapshot(collect_brief_snapshot(c, "2030-01-01", day - 86400, day, day, day + 86400, locale));
        });
    };
    const std::string first = hash("zh-CN");
    // Equal hashes for two separate collections show that nothing tied to the moment of the call
    // enters the hash. Reusing a stored brief depends on this.
    EXPECT_EQ(hash("zh-CN"), first);
    EXPECT_NE(hash("en-US"), first);
    f.add_work("新项目");
    EXPECT_NE(hash("zh-CN"), first);
}

TEST(BriefSnapshotText, CompactTextKeepsUtf8AndReadsBackToTheSameText) {
    BriefFixture f;
    f.add_work("研究");
    f.add_task("跟进", "next", "high", day, 3);
    const BriefSnapshot s = f.db([](Connection& c) {
        return collect_brief_snapshot(c, "2030-01-01", day - 86400, day, day, day + 86400, "zh-CN");
    });
    const std::string text = brief_snapshot_text(s);
    EXPECT_NE(text.find("研究"), std::string::npos);
    // None of the records contains a space, so one found here would come from the formatting.
    EXPECT_EQ(text.find(' '), std::string::npos);
    // Compares texts, so a field lost or altered in reading shows up as a difference after writing
    // again.
    EXPECT_EQ(brief_snapshot_text(parse_brief_snapshot(text)), text);
    EXPECT_NE(brief_snapshot_indented_text(s).find("\n  \"period_start\": "), std::string::npos);
}

TEST(BriefSnapshotText, TheReaderRefusesWhatIsOutOfShapeAndSkipsUnknownKeys) {
    // Starts from what the writer itself produces, so each case fails or passes because of its
    // single change. The added fact has only a type and a title, which is enough for the reader.
    Json base = to_json(BriefSnapshot{});
    base["tasks_open"] = Json::array({Json{{"type", "task_open"}, {"title", "t"}}});
    // Absent and null are different: user_directions may be missing but may not be null, while
    // truncated has to be there. Unknown keys are skipped at the top, in a fact and in the counts.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool reads;
    } cases[] = {
        {"extra keys at every level", [](Json& j) { j["x"] = 1; j["tasks_open"][0]["y"] = {1}; j["source_counts"]["z"] = 2; }, true},
        {"no user_directions", [](Json& j) { j.erase("user_directions"); }, true},
        {"null user_directions", [](Json& j) { j["user_directions"] = nullptr; }, false},
        {"no truncated", [](Json& j) { j.erase("truncated"); }, false},
        {"fact without type", [](Json& j) { j["tasks_open"][0].erase("type"); }, false},
        {"negative count", [](Json& j) { j["source_counts"]["works"] = -1; }, false},
        {"fractional time", [](Json& j) { j["period_start"] = 1.5; }, false},
    };
    for (const Case& c : cases) {
        // A copy for each case, so that one change does not leak into the next.
        Json j = base;
        c.change(j);
        const std::string text = j.dump();
        if (c.reads) {
            EXPECT_NO_THROW(parse_brief_snapshot(text)) << c.name;
        } else {
            EXPECT_THROW(parse_brief_snapshot(text), JsonReadError) << c.name;
        }
    }
    // A complete object followed by more text is refused; the reader must consume the whole input.
    EXPECT_THROW(parse_brief_snapshot(base.dump() + " {}"), JsonReadError);
    EXPECT_THROW(parse_brief_snapshot(R"({"date":"a","date":"b"})"), JsonReadError);
}

}  // namespace
}  // namespace qalo
