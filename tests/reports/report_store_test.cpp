/*
 * Tests the stored reports and the report schedule, partly through named commands and partly
 * through direct calls on a connection. Rows are inserted straight into the reports table, so a
 * test can set a status, a period or an evidence text without running a model. From there the
 * tests follow what may happen to a row: it is listed, completed or failed, cleared under a
 * confirmation token, or used as a source for a month. Several refusals are followed by a second
 * read to show that the data is unchanged.
 */
#include <gtest/gtest.h>

#include "reports/report_store.hpp"
#include "reports/reports_fixture.hpp"

namespace qalo {
namespace {

class ReportStore : public ::testing::Test, public testing::MattersFixture {
protected:
    // Periods last seven days whatever the kind, and created_at is 1 in every row, so these rows
    // cannot be ordered by creation time.
    std::int64_t add(const char* kind, const char* status, std::int64_t start = 1000,
                     const std::optional<std::string>& evidence = std::nullopt) {
        return db([&](Connection& c) {
            c.execute("INSERT INTO reports (kind, period_start, period_end, status, evidence_json, created_at, "
                      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 1)",
                      kind, start, start + 604'800, status, evidence);
            return c.last_insert_rowid();
        });
    }
};

TEST_F(ReportStore, ListsNewestFirstWithinTheLimits) {
    for (int i = 0; i < 3; ++i) add("weekly", "completed");
    add("monthly", "failed");
    // With equal creation times the higher id comes first. A limit of 0 still returns one row and
    // an unknown kind gives an empty list, while the negative limit tested below is an error.
    const struct {
        Json args;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {Json::object(), {4, 3, 2, 1}},
        {{{"limit", 0}}, {4}},
        {{{"kind", "weekly"}, {"limit", 2}}, {3, 2}},
        {{{"kind", "daily"}}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> ids;
        for (const Json& row : ok("list_reports", c.args)) ids.push_back(row["id"]);
        EXPECT_EQ(ids, c.ids) << c.args.dump();
    }
    EXPECT_NE(error("list_reports", {{"limit", -1}}), "");
    EXPECT_EQ(ok("keep_report", {{"reportId", 4}}), nullptr);
    EXPECT_EQ(error("keep_report", {{"reportId", 40}}), "not found: report");
}

TEST_F(ReportStore, ClearingWeeklyHistoryNeedsTheTokenOfWhatWasShown) {
    add("weekly", "completed");
    add("weekly", "failed");
    // The running weekly and the monthly report must survive. The preview counts 2 of these 4
    // rows, the completed and the failed weekly.
    const std::int64_t running = add("weekly", "running");
    const std::int64_t monthly = add("monthly", "completed");
    EXPECT_EQ(error("preview_clear_report_history", {{"kind", "monthly"}}),
              "only weekly report history can be cleared");
    const Json preview = ok("preview_clear_report_history", {{"kind", "weekly"}});
    EXPECT_EQ(preview["count"], 2);

    EXPECT_NE(error("clear_report_history", {{"kind", "weekly"}}), "") << "no token, no deletion";
    add("weekly", "completed");  // a report finished after the preview
    // The old token stood for two reports and there are now three, so it no longer matches. The
    // refusal leaves all 5 rows in place.
    EXPECT_EQ(error("clear_report_history", {{"kind", "weekly"}, {"confirmToken", preview["token"]}}),
              "历史周报已变化，请重新确认后再清理");
    EXPECT_EQ(count("SELECT COUNT(*) FROM reports"), 5);

    const Json fresh = ok("preview_clear_report_history", {{"kind", "weekly"}});
    // The return value is the number deleted: the two from the first preview and the one added
    // since.
    EXPECT_EQ(ok("clear_report_history", {{"kind", "weekly"}, {"confirmToken", fresh["token"]}}), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reports"), 2);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM reports WHERE id IN ({}, {})", running, monthly)), 2);
    EXPECT_EQ(ok("preview_clear_report_history", {{"kind", "weekly"}})["count"], 0);
}

TEST_F(ReportStore, CompletionRefusesADeletedSourceAndRowsEndOnce) {
    const std::int64_t id = add("weekly", "running");
    // A single source marked deleted is enough to refuse the whole completion.
    const Json deleted{{"sources", {{{"source_type", "task"}, {"entity_id", 1}, {"trust", "deleted"}}}}};
    ReportCompletion completion{1, "正文", Json::object(), deleted, "h"};
    const std::string refused = db([&](Connection& c) {
        // The exception is caught inside the callback so that its text can be compared. Reaching
        // the last return would mean the completion went through.
        try {
            complete_report_with_evidence(c, id, completion);
        } catch (const DbError& e) {
            return std::string(e.what());
        }
        return std::string("completed");
    });
    EXPECT_EQ(refused, "migration error: 报告来源已删除或失效，请根据当前资料重新生成");
    // The row is still running and has no structured JSON, so the refused call left no
    // half-written result and the row can still be ended below.
    EXPECT_EQ(count("SELECT COUNT(*) FROM reports WHERE status = 'running' AND structured_json IS NULL"), 1);

    const std::string message(600, 'x');
    // The message of 600 characters is stored cut to 500.
    const Report failed = db([&](Connection& c) { return fail_report(c, id, "snapshot_failed", message); });
    EXPECT_EQ(failed.error_message, std::string(500, 'x'));
    // The row has already left the running state, so ending it a second time throws instead of
    // replacing the first message.
    EXPECT_THROW(db([&](Connection& c) { fail_report(c, id, "snapshot_failed", "again"); }), DbError);
}

TEST_F(ReportStore, EvidenceLocationsAreRecomputedOnReadButRemoteOnesKept) {
    const std::int64_t work = add_work("研究");
    // The work exists but is stored as unavailable, so the read has to correct it to true. The
    // remote task's location comes back as stored, although this test adds no task 7.
    const std::string stored =
        Json{{"sources", {{{"source_type", "work"}, {"entity_id", work}, {"location", {{"available", false}}}},
                          {{"source_type", "task"}, {"entity_id", 7}, {"location", {{"remote_only", true}, {"available", true}}}}}}}
            .dump();
    const std::int64_t id = add("weekly", "completed", 1000, stored);
    // Evidence that does not parse is handed back as it is and must not make the listing fail.
    add("weekly", "completed", 1000, "not json");
    const Json rows = ok("list_reports");
    EXPECT_EQ(rows[0]["evidence_json"], "not json");
    const Json evidence = Json::parse(rows[1]["evidence_json"].get<std::string>());
    EXPECT_EQ(evidence["sources"][0]["location"]["available"], true);
    EXPECT_EQ(evidence["sources"][1]["location"], Json({{"remote_only", true}, {"available", true}}));
    EXPECT_EQ(db([&](Connection& c) { return c.query_text("SELECT evidence_json FROM reports WHERE id = ?1", id); }),
              stored)
        << "the table is not rewritten";
}

TEST_F(ReportStore, TheScheduleIsReadAndSavedWhole) {
    const Json fresh = ok("get_report_schedule");
    EXPECT_EQ(fresh["weekly_weekday"], 6);
    EXPECT_EQ(fresh["weekly_hour"], 17);
    EXPECT_EQ(fresh["monthly_day"], 1);
    EXPECT_EQ(fresh["monthly_hour"], 9);
    EXPECT_EQ(fresh["last_weekly_period_key"], nullptr);

    // The array form is read by position: the second slot is weekly_enabled, the fifth
    // weekly_minute, the sixth last_weekly_period_key and the eighth monthly_day. The 5 in the
    // last slot must not come back as updated_at.
    const Json as_array = Json::array({1, false, 2, 8, 30, "weekly:2025-06-08T17:00", true, 28, 23, 59, nullptr, 5});
    const Json saved = ok("save_report_schedule", {{"schedule", as_array}});
    EXPECT_EQ(saved["weekly_enabled"], false);
    EXPECT_EQ(saved["weekly_minute"], 30);
    EXPECT_EQ(saved["last_weekly_period_key"], "weekly:2025-06-08T17:00");
    EXPECT_NE(saved["updated_at"], 5);

    // A save replaces the whole schedule: the key left out becomes null instead of keeping its old
    // value, and the unknown field is ignored.
    Json object = saved;
    object.erase("last_weekly_period_key");
    object["extra"] = 1;
    EXPECT_EQ(ok("save_report_schedule", {{"schedule", object}})["last_weekly_period_key"], nullptr);

    // Each row spoils one field of a schedule that was accepted. Together with the accepted values
    // they mark the edges: days of the month from 1 to 28, weekdays up to 6, hours up to 23 and
    // minutes up to 59.
    const struct {
        const char* field;
        Json value;
    } out_of_range[] = {{"monthly_day", 29}, {"monthly_day", 0}, {"monthly_day", -1},
                        {"weekly_weekday", 7}, {"weekly_hour", 24}, {"monthly_minute", 60}};
    for (const auto& c : out_of_range) {
        Json bad = saved;
        bad[c.field] = c.value;
        EXPECT_EQ(error("save_report_schedule", {{"schedule", bad}}), "invalid report schedule")
            << c.field;
    }
    // A number is not taken for a flag, a missing hour gets no default, and a short array is not
    // padded.
    Json flag_as_number = object, without_hour = object;
    flag_as_number["weekly_enabled"] = 1;
    without_hour.erase("weekly_hour");
    for (const Json& malformed : {flag_as_number, without_hour, Json::array({1, true})}) {
        EXPECT_NE(error("save_report_schedule", {{"schedule", malformed}}), "") << malformed.dump();
    }
    // The 28 comes from the earlier saves, so the refused ones left it untouched.
    EXPECT_EQ(ok("get_report_schedule")["monthly_day"], 28);
}

TEST_F(ReportStore, WeeklySourcesOverlapTheMonthAndCiteNothingDeleted) {
    const std::int64_t month = 10'000'000;
    // Starts one second later than the row below, so it ends at month + 1 and overlaps the month
    // by a single second.
    const std::int64_t overlapping = add("weekly", "completed", month - 604'799);
    add("weekly", "completed", month - 604'800);  // ends where the month starts
    // Lies in the month but cites a deleted source, so it is left out, as is the failed report
    // after it. The last row is still used although its evidence cannot be parsed.
    add("weekly", "completed", month, R"({"sources":[{"trust":"deleted"}]})");
    add("weekly", "failed", month);
    const std::int64_t later = add("weekly", "completed", month + 86'400, "not json");
    const auto ids = db([&](Connection& c) {
        std::vector<std::int64_t> out;
        for (const Report& r : query_weekly_source_reports(c, month, month + 30 * 86'400, 20)) out.push_back(r.id);
        return out;
    });
    EXPECT_EQ(ids, (std::vector<std::int64_t>{overlapping, later}));
}

}  // namespace
}  // namespace qalo
