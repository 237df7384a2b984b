/*
 * Checks how a collected snapshot is narrowed to the scopes named by round tickets. Each test
 * fills a database through the fixture, collects a global snapshot and passes it with tickets to
 * attach_round_history. The expectations cover the records kept, the recomputed cut counts, the
 * attached opinions and the new hash. The counts follow from the amounts and due times in SetUp,
 * so changing those means working the numbers out again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/analysis_fixture.hpp"
#include "analysis/analysis_input.hpp"
#include "analysis/round_history.hpp"
#include "util/hash.hpp"

namespace qalo {
namespace {

using testing::AnalysisFixture;

// Two works with a folder each, records in both and independent ones.
class Restriction : public ::testing::Test, public AnalysisFixture {
protected:
    void SetUp() override {
        a = add_work("甲");
        b = add_work("乙");
        ws_a = add_workspace("a");
        ws_b = add_workspace("b");
        link_workspace(a, ws_a);
        link_workspace(b, ws_b);
        add_document(ws_a, "a.md", 2'000);
        add_document(ws_b, "b.md", 2'000);
        // The due times put a's tasks first, then b's, then the independent one. With 200
        // collected, that is all 150 of a and 50 of b.
        add_tasks(150, a, 10'000);
        add_tasks(150, b, 20'000);
        add_tasks(1, std::nullopt, 30'000);  // an independent task, its own scope
        expert = add_expert("王");
        add_note(expert, a, "甲的记录");
        add_note(expert, b, "乙的记录");
    }

    AnalysisSnapshot restricted(const std::vector<RoundTicket>& tickets) {
        // Collection and restriction share one connection, and the tickets matter only in the
        // second step.
        return db([&](Connection& c) {
            SnapshotRequest r = request("global_analysis", std::nullopt);
            return attach_round_history(c, collect_snapshot_sources(c, r), tickets);
        });
    }

    std::int64_t a = 0, b = 0, ws_a = 0, ws_b = 0, expert = 0;
};

TEST_F(Restriction, KeepsOnlyTheEligibleScopeAndCountsWhatItKept) {
    const AnalysisSnapshot whole = collect(request("global_analysis", std::nullopt));
    // 301 open tasks exist and 200 are kept, so 101 are cut before any restriction.
    ASSERT_EQ(whole.truncated.at("tasks_open_global"), 101u);

    const AnalysisSnapshot s = restricted({{scope_key("work:", a), 1, "f"}});
    for (const BriefFact& fact : s.brief.tasks_open) EXPECT_EQ(fact.work_id, a);
    // 150 of the work's tasks lie within the first 200 by due time: none of its own cut.
    EXPECT_EQ(s.brief.tasks_open.size(), 150u);
    // With nothing of its own cut, the work has no entry at all, rather than one of zero.
    EXPECT_EQ(s.truncated.count("tasks_open_global"), 0u);
    EXPECT_EQ(s.brief.truncated.count("tasks_open_global"), 0u);
    EXPECT_EQ(s.brief.source_counts.tasks_open, 150u);
    ASSERT_EQ(s.documents.size(), 1u);
    EXPECT_EQ(s.documents[0].workspace_id, ws_a);
    for (const AnalysisSourceRef& ref : s.source_refs) {
        // References without a folder are allowed; those with one must point to a's.
        if (ref.workspace_id) EXPECT_EQ(*ref.workspace_id, ws_a);
    }
    ASSERT_EQ(s.expert_context.size(), 1u);
    EXPECT_EQ(s.expert_context[0]["content"], "甲的记录");
    EXPECT_EQ(s.source_counts["eligible_scopes"], Json::array({scope_key("work:", a)}));
    EXPECT_EQ(s.source_counts["tasks"], 150);
    EXPECT_EQ(s.source_counts["documents"], 1);
    // The collector's global digest is gone; the work's own digest came in its place.
    ASSERT_EQ(s.project_cognition.size(), 1u);
    EXPECT_EQ(s.project_cognition[0]["scope"], "work-" + std::to_string(a));
    // An eligible scope gets its history entry even when it has no opinions, with both lists
    // empty.
    EXPECT_EQ(s.round_history, (std::vector<Json>{Json{{"closed_opinions", Json::array()},
                                                       {"opinions", Json::array()},
                                                       {"scope", scope_key("work:", a)}}}));
    ASSERT_EQ(s.round_tickets.size(), 1u);
    EXPECT_EQ(s.snapshot_hash.size(), 64u);
}

// Work b has 150 tasks, of which 50 were collected, leaving 100 cut. The global figure of 101 also
// counted the independent task.
TEST_F(Restriction, CutsCountOnlyTheEligibleFactsBeyondTheCap) {
    // Work b's tasks come after a's by due time: 50 of them were cut.
    const AnalysisSnapshot s = restricted({{scope_key("work:", b), 1, "f"}});
    EXPECT_EQ(s.brief.tasks_open.size(), 50u);
    EXPECT_EQ(s.truncated.at("tasks_open_global"), 100u);  // the independent task is not b's
    EXPECT_EQ(s.brief.truncated.at("tasks_open_global"), 100u);
}

TEST_F(Restriction, LooseKeepsNoRecordsAndOpinionsAreCapped) {
    // One more than the cap of 30. The proposals carry work a, yet they appear under loose,
    // because the scope row inserted for each one decides.
    for (int i = 0; i < 31; ++i) {
        const std::int64_t p = add_proposal({.work_id = a});
        insert("INSERT INTO secretary_proposal_scopes VALUES (?1, 'loose')", {p});
    }
    // A rejected proposal goes to the closed list, so it takes no place among the 30 opinions.
    const std::int64_t closed = add_proposal({.status = "rejected", .title = "旧"});
    insert("INSERT INTO secretary_proposal_scopes VALUES (?1, 'loose')", {closed});
    const AnalysisSnapshot s = restricted({{"loose", 1, "f"}});
    // Each brief list is reached through its member pointer. The independent task from SetUp must
    // be gone too, since loose does not cover it.
    for (const BriefList& list : brief_lists()) EXPECT_TRUE((s.brief.*list.list).empty()) << list.name;
    EXPECT_TRUE(s.documents.empty());
    EXPECT_TRUE(s.project_cognition.empty());
    ASSERT_EQ(s.round_history.size(), 1u);
    const Json& entry = s.round_history[0];
    EXPECT_EQ(entry["opinions"].size(), 30u);
    // Newest first: the higher id leads, so the cap drops the oldest proposal.
    EXPECT_GT(entry["opinions"][0]["id"].get<std::int64_t>(), entry["opinions"][29]["id"].get<std::int64_t>());
    EXPECT_EQ(entry["closed_opinions"],
              Json::array({Json{{"id", closed}, {"kind", nullptr}, {"status", "rejected"}, {"target_id", nullptr},
                                {"title", "旧"}}}));
}

// Both works stay in the catalogue; only the clinical context of the work without a ticket is
// removed.
TEST_F(Restriction, CatalogueLosesClinicalContextOutsideTheEligibleWorks) {
    const AnalysisSnapshot s = restricted({{scope_key("work:", a), 1, "f"}});
    ASSERT_EQ(s.project_catalog.size(), 2u);
    for (const Json& entry : s.project_catalog) {
        EXPECT_EQ(entry.contains("clinical_context"), entry["id"] == a) << entry["id"];
    }
}

TEST_F(Restriction, TheHashCoversTheDeclaredFormWithThePreviousHash) {
    const AnalysisSnapshot s = restricted({{scope_key("work:", a), 1, "f"}});
    // The same records and tickets must give the same hash when collected a second time.
    AnalysisSnapshot again = restricted({{scope_key("work:", a), 1, "f"}});
    EXPECT_EQ(again.snapshot_hash, s.snapshot_hash);
    const std::string hash = again.snapshot_hash;
    // The records stay as they were; only the stored hash is cleared and "{}" passed in. The
    // different result shows that the hash depends on more than the kept records.
    again.snapshot_hash.clear();
    rehash_collected_snapshot(again, "{}");
    EXPECT_NE(again.snapshot_hash, hash);
}

}  // namespace
}  // namespace qalo
