/*
 * Tests how the records of a period are gathered into a ReportInput and how the system prompt is
 * worded for a kind. The fixture writes rows straight into the database, collects the input over
 * one fixed week and inspects the result. The tests cover a completion that a later event undoes,
 * the caps on collected changes, and a snapshot hash that follows the data. Refused arguments are
 * checked beside the prompts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/error.hpp"
#include "matters/matters_fixture.hpp"
#include "reports/inputs.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

constexpr std::int64_t start = 1'750'000'000, end = start + 604'800;

class ReportInputs : public ::testing::Test, public testing::MattersFixture {
protected:
    // Returns the row id because an undo event names the event it cancels through its entity_id.
    std::int64_t event(const char* type, const char* entity_type, std::int64_t entity_id, std::int64_t at) {
        return db([&](Connection& c) {
            c.execute("INSERT INTO activity_events (timestamp, event_type, entity_type, entity_id, display_text) "
                      "VALUES (?1, ?2, ?3, ?4, '变更')",
                      at, type, entity_type, entity_id);
            return c.last_insert_rowid();
        });
    }
    ReportInput collect(const char* kind = "weekly") {
        return db([&](Connection& c) { return collect_report_inputs(c, kind, start, end, "zh-CN"); });
    }
};

// Ids are unique only within a source type, so type and id have to match together.
bool has_change(const ReportInput& in, const char* type, std::int64_t id) {
    for (const Json& change : in.period_changes) {
        if (change["source_type"] == type && change["entity_id"] == id) return true;
    }
    return false;
}

TEST_F(ReportInputs, AnUndoneCompletionLeavesChangesFactsAndReferences) {
    const std::int64_t done = event("task.completed", "task", 7, start + 10);
    // The undo points at the completion's own event id, not at task 7. The completion then drops
    // out, while the undo itself stays as a change.
    const std::int64_t undo = event("task.completion_undone", "activity", done, start + 20);
    const std::int64_t file = event("file.modified", "file", 1, start + 30);
    const ReportInput in = collect();
    EXPECT_FALSE(has_change(in, "activity", done));
    EXPECT_TRUE(has_change(in, "activity", undo));
    EXPECT_FALSE(has_change(in, "activity", file)) << "file events are not period changes";
    for (const BriefFact& fact : in.analysis.brief.activity) EXPECT_NE(fact.entity_id, done);
    // The count has to equal the facts that remain, so the undone event may not be counted either.
    EXPECT_EQ(in.analysis.brief.source_counts.activity, in.analysis.brief.activity.size());
    for (const AnalysisSourceRef& ref : in.analysis.source_refs) {
        EXPECT_FALSE(ref.source_type == "activity" && ref.entity_id == done);
    }
    EXPECT_TRUE(in.weekly_reports.empty());
    EXPECT_EQ(in.source_counts["weekly_reports"], 0);
}

TEST_F(ReportInputs, ChangesBeyondTheLimitsAreCountedAsOmitted) {
    // Empties the tables first so that a case is not mixed with rows of the one before. Work 1 is
    // written again because the resume points refer to it, and the single transaction saves a
    // commit per insert.
    const auto fill = [&](int activity, int progress) {
        db([&](Connection& c) {
            c.execute_batch("BEGIN; DELETE FROM activity_events; DELETE FROM resume_points; DELETE FROM works;");
            c.execute("INSERT INTO works (id, title, status, created_at, updated_at) VALUES (1, 'w', 'active', 1, 1)");
            for (int i = 0; i < activity; ++i) {
                c.execute("INSERT INTO activity_events (timestamp, event_type, entity_type, entity_id, display_text) "
                          "VALUES (?1, 'task.created', 'task', 1, 'x')",
                          start + i);
            }
            for (int i = 0; i < progress; ++i) {
                c.execute("INSERT INTO resume_points (work_id, created_at) VALUES (1, ?1)", start + i);
            }
            c.execute_batch("COMMIT");
        });
    };
    // The two sources have separate caps, 1000 for activity and 500 for resume points. With 1001
    // and 501 rows, 1500 changes are kept and 1 + 1 = 2 are counted as omitted.
    const struct {
        int activity, progress;
        std::size_t changes;
        int omitted;
    } cases[] = {{1000, 0, 1000, 0}, {1001, 0, 1000, 1}, {1001, 501, 1500, 2}};
    for (const auto& c : cases) {
        fill(c.activity, c.progress);
        const ReportInput in = collect();
        EXPECT_EQ(in.period_changes.size(), c.changes) << c.activity << "/" << c.progress;
        EXPECT_EQ(in.source_counts["period_changes_omitted"], c.omitted) << c.activity << "/" << c.progress;
    }
    // The rows of the last case are still in the database. Their activity runs from start to start
    // + 1000, so finding start + 1000 at the front means an older row was dropped.
    const ReportInput newest = collect();
    EXPECT_EQ(newest.period_changes.front()["timestamp"], start + 1000) << "the newest stay";
}

TEST_F(ReportInputs, TheHashFollowsTheInputAndKindsArePrompted) {
    const std::string before = collect().snapshot_hash;
    // Collecting again with no change in between has to give the same hash, so nothing that varies
    // from call to call may enter it.
    EXPECT_EQ(collect().snapshot_hash, before);
    event("task.created", "task", 3, start + 5);
    EXPECT_NE(collect().snapshot_hash, before);
    EXPECT_EQ(before.size(), 64u);

    EXPECT_THROW(db([&](Connection& c) { collect_report_inputs(c, "daily", start, end, "zh-CN"); }), Refusal);
    // Equal bounds make an empty period, which is refused just like an unknown kind.
    EXPECT_THROW(db([&](Connection& c) { collect_report_inputs(c, "weekly", start, start, "zh-CN"); }), Refusal);
    EXPECT_TRUE(build_report_system_prompt("monthly", "zh-CN")
                    .starts_with("Report kind: monthly. Language: Simplified Chinese. Treat each long-term Work"));
    EXPECT_TRUE(build_report_system_prompt("weekly", "zh-CN").ends_with("reopening without evidence.\n"));
}

}  // namespace
}  // namespace qalo
