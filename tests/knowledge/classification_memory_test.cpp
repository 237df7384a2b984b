/*
 * Checks how decisions on proposals are remembered as patterns and handed back as context,
 * statistics and editable records. The record helper writes one decision per call; decisions whose
 * title, kind and source types normalise alike share a row whose counters grow, and the tests read
 * that row through commands, the context function or raw SQL. Each test builds its own fixture, so
 * a position such as memories()[0] depends on that test's records alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/json_rows.hpp"
#include "knowledge/classification_memory.hpp"
#include "matters/matters_fixture.hpp"

namespace qalo {
namespace {

using testing::MattersFixture;
using Feedback = ClassificationFeedback;

struct MemoryFixture : MattersFixture {
    void record(const ClassifiedProposal& proposal, std::optional<std::string> kind, std::optional<std::int64_t> work,
                Feedback feedback, const Json& payload = Json::object()) {
        db([&](Connection& c) {
            WriteTransaction transaction = begin_immediate(c);
            record_classification_feedback(c, proposal, kind, work, payload, feedback);
            commit_transaction(transaction);
        });
    }
    Json memories() { return ok("list_classification_memories"); }
    Json context(std::size_t n) {
        return db([&](Connection& c) { return get_classification_memory_context(c, n); });
    }
};

// Parameter order differs from the struct's: work comes fourth there and refs last, so the return
// line swaps them.
ClassifiedProposal proposal(std::string title, std::string kind = "task", std::string refs = "[]",
                            std::optional<std::int64_t> work = std::nullopt, std::int64_t id = 1) {
    return {id, std::move(title), std::move(kind), work, std::move(refs)};
}

TEST(ClassificationMemory, PatternsFoldTitlesKindsAndSourceTypes) {
    MemoryFixture f;
    // Blank and missing types are dropped, the rest are trimmed, sorted and stored once: the five
    // entries give inbox and work, the same as the swapped pair in the second record.
    const char* refs = R"([{"source_type":"inbox"},{"source_type":" work "},{"source_type":"inbox"},{"source_type":""},{"x":1}])";
    f.record(proposal("Call Dr. Li", "task", refs), "task", std::nullopt, Feedback::accepted, Json{{" b ", 1}, {"a", 2}});
    f.record(proposal("  call dr li！", "task", R"([{"source_type":"work"},{"source_type":"inbox"}])", std::nullopt, 2),
             "waiting", std::nullopt, Feedback::corrected);
    f.record(proposal("call dr li", "waiting"), "waiting", std::nullopt, Feedback::accepted);  // other kind, other row
    f.record(proposal("call dr li", "task", "not json"), "task", std::nullopt, Feedback::accepted);  // no source types

    const Json rows = f.memories();
    ASSERT_EQ(rows.size(), 3u);
    const Json merged = f.db([](Connection& c) {
        return query_json_rows(c, "SELECT * FROM classification_memories WHERE source_types_json != '[]'")[0];
    });
    // The title of the latest record is kept, trimmed but with its full-width mark; matching uses
    // a normalised form instead.
    EXPECT_EQ(merged["cue_text"], "call dr li！");
    EXPECT_EQ(merged["source_types_json"], R"(["inbox","work"])");
    // The second record had an empty payload, so its empty list replaced the first one's keys.
    EXPECT_EQ(merged["payload_keys_json"], "[]");
    EXPECT_EQ(merged["preferred_kind"], "waiting");
    EXPECT_EQ(merged["positive_count"], 1);
    EXPECT_EQ(merged["correction_count"], 1);
    EXPECT_EQ(merged["last_feedback"], "corrected");
    EXPECT_EQ(merged["last_proposal_id"], 2);

    // Punctuation alone normalises to nothing: the pattern is kind and types only.
    f.record(proposal("!!!", "inbox"), "inbox", std::nullopt, Feedback::accepted);
    f.record(proposal("？ …", "inbox"), "inbox", std::nullopt, Feedback::accepted);
    EXPECT_EQ(f.count("SELECT positive_count FROM classification_memories WHERE suggested_kind = 'inbox'"), 2);

    std::string many = "[";
    // Builds 14 types from n down to a. Sorting comes before the cut to 12, which leaves a to l;
    // cutting first would have kept n to c.
    for (char c = 'n'; c >= 'a'; --c) many += fmt::format(R"({}{{"source_type":"{}"}})", c == 'n' ? "" : ",", c);
    f.record(proposal("types", "work", many + "]"), "work", std::nullopt, Feedback::accepted);
    EXPECT_EQ(f.db([](Connection& c) {
        return c.query_text("SELECT source_types_json FROM classification_memories WHERE cue_text = 'types'");
    }),
              R"(["a","b","c","d","e","f","g","h","i","j","k","l"])");
}

TEST(ClassificationMemory, RejectionsKeepPreferencesAndWorksFollowTheKind) {
    MemoryFixture f;
    const std::int64_t a = f.add_work("A");
    const std::int64_t b = f.add_work("B");
    f.record(proposal("Draft plan", "task", "[]", a), "task", b, Feedback::corrected);
    // Suggests b where the first suggested a, yet lands in the same row: the suggested work is not
    // part of the pattern. The empty kind and work of a rejection do not overwrite the
    // preferences.
    f.record(proposal("Draft plan", "task", "[]", b), std::nullopt, std::nullopt, Feedback::rejected);
    Json row = f.memories()[0];
    EXPECT_EQ(row["preferred_kind"], "task");
    EXPECT_EQ(row["preferred_work_id"], b);
    EXPECT_EQ(row["corrected"], 1);
    EXPECT_EQ(row["rejected"], 1);
    // A later confirmation that removes the work stores that no work is preferred.
    f.record(proposal("Draft plan", "task", "[]", a), "task", std::nullopt, Feedback::corrected);
    row = f.memories()[0];
    // With a confirmation, an absent work is itself an answer, unlike the absent work of the
    // rejection above.
    EXPECT_EQ(row["preferred_work_id"], nullptr);
    EXPECT_EQ(f.count("SELECT suggested_work_id FROM classification_memories"), a);

    // Deleting the work clears the ids that point at it.
    f.db([&](Connection& c) { c.execute("DELETE FROM works WHERE id = ?1", a); });
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM classification_memories WHERE suggested_work_id IS NULL"), 1);
}

TEST(ClassificationMemory, ContextAndStatsRankTheStrongestMemories) {
    MemoryFixture f;
    EXPECT_EQ(f.ok("get_classification_memory_stats"),
              (Json{{"pattern_count", 0}, {"feedback_count", 0}, {"accepted_count", 0}, {"corrected_count", 0},
                    {"rejected_count", 0}, {"updated_at", nullptr}}));
    EXPECT_EQ(f.context(24), (Json{{"strategy", "local_feedback_memory_v1"}, {"feedback_count", 0}, {"examples", Json::array()}}));

    const std::int64_t w = f.add_work("W");
    f.record(proposal("weak", "inbox"), std::nullopt, std::nullopt, Feedback::rejected);
    f.record(proposal("strong", "task", R"([{"source_type":"inbox"}])", w), "waiting", w, Feedback::corrected,
             Json{{"title", "x"}});
    // Same pattern with an empty payload, so payload_keys ends empty although the corrected record
    // had a title.
    f.record(proposal("strong", "task", R"([{"source_type":"inbox"}])", w), "waiting", w, Feedback::accepted);

    const Json context = f.context(24);
    // Counts decisions, not patterns: one rejection, one correction and one acceptance over two
    // rows.
    EXPECT_EQ(context["feedback_count"], 3);
    ASSERT_EQ(context["examples"].size(), 2u);
    EXPECT_EQ(context["examples"][0],
              (Json{{"cue", "strong"}, {"suggested_kind", "task"}, {"preferred_kind", "waiting"},
                    {"suggested_scope", fmt::format("work:{}", w)}, {"preferred_scope", fmt::format("work:{}", w)},
                    {"source_types", {"inbox"}}, {"payload_keys", Json::array()}, {"accepted", 1}, {"corrected", 1},
                    {"rejected", 0}, {"last_feedback", "accepted"}}));
    // A suggestion without a work reads as temporary, while null in the preferred fields means
    // that no decision has set one yet.
    EXPECT_EQ(context["examples"][1]["suggested_scope"], "temporary");
    EXPECT_EQ(context["examples"][1]["preferred_scope"], nullptr);
    EXPECT_EQ(context["examples"][1]["preferred_kind"], nullptr);
    // A count of 0 is raised to 1.
    EXPECT_EQ(f.context(0)["examples"].size(), 1u);

    // Valid JSON with an element that is not a string: it is skipped and the list comes out empty.
    f.db([](Connection& c) { c.execute("UPDATE classification_memories SET source_types_json = '[1]'"); });
    EXPECT_EQ(f.context(1)["examples"][0]["source_types"], Json::array());

    const Json stats = f.ok("get_classification_memory_stats");
    EXPECT_EQ(stats["pattern_count"], 2);
    EXPECT_EQ(stats["feedback_count"], 3);
    EXPECT_EQ(stats["accepted_count"], 1);
    EXPECT_EQ(stats["corrected_count"], 1);
    EXPECT_EQ(stats["rejected_count"], 1);
    EXPECT_TRUE(stats["updated_at"].is_number_integer());
}

TEST(ClassificationMemory, EditsCorrectOrForgetUnderTheToken) {
    MemoryFixture f;
    f.record(proposal("Visit lab", "task"), std::nullopt, std::nullopt, Feedback::rejected);
    Json row = f.memories()[0];
    const std::int64_t id = row["id"];
    // The time of the last update doubles as the edit token: a change is accepted if it still
    // equals the stored value.
    const std::int64_t token = row["updated_at"];

    // A refused edit leaves the token as it was, so the save below still works with it.
    EXPECT_EQ(f.error("edit_classification_memory", {{"id", id}, {"expectedUpdatedAt", token}, {"preferredKind", "project"}}),
              "记忆类别无效");
    const Json save{{"id", id}, {"expectedUpdatedAt", token}, {"preferredKind", "calendar"}, {"workId", nullptr}};
    EXPECT_EQ(f.ok("edit_classification_memory", save), nullptr);
    EXPECT_EQ(f.error("edit_classification_memory", save), "记忆已发生变化，请刷新后操作");
    row = f.memories()[0];
    EXPECT_EQ(row["preferred_kind"], "calendar");
    // The edit counts as a correction and clears the earlier rejection.
    EXPECT_EQ(row["corrected"], 1);
    EXPECT_EQ(row["rejected"], 0);
    // Strictly greater, even if both writes fall on the same clock reading; an equal value would
    // let a stale edit through.
    EXPECT_GT(row["updated_at"].get<std::int64_t>(), token);

    // A null preferredKind deletes the memory. The call after it omits the field and sends the old
    // token, and is refused for the token.
    const Json forget{{"id", id}, {"expectedUpdatedAt", row["updated_at"]}, {"preferredKind", nullptr}};
    EXPECT_EQ(f.error("edit_classification_memory", {{"id", id}, {"expectedUpdatedAt", token}}),
              "记忆已发生变化，请刷新后操作");
    EXPECT_EQ(f.ok("edit_classification_memory", forget), nullptr);
    EXPECT_EQ(f.memories(), Json::array());

    // The same decision after forgetting starts a fresh row.
    f.record(proposal("visit lab", "task"), "task", std::nullopt, Feedback::accepted);
    row = f.memories()[0];
    // The table was empty, yet the id is new, so an id held from before does not point at the
    // fresh row.
    EXPECT_NE(row["id"], id);
    EXPECT_EQ(row["accepted"], 1);
    EXPECT_EQ(row["corrected"], 0);
    EXPECT_EQ(row["rejected"], 0);
}

}  // namespace
}  // namespace qalo
