/*
 * Checks how model proposals are identified, stored and listed again after an analysis run. Dedupe
 * keys and input signatures are compared directly first, because saving relies on both: the key
 * finds an existing pending row, and the signature tells repeated content from new content. The
 * saving test then stores proposals through one clock and database and moves rows between statuses
 * to see which of them block a repeat. The last test builds several runs and follows which one
 * supplies the listing as its proposals are deferred and reopened.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "secretary/proposals.hpp"
#include "secretary/secretary_fixture.hpp"

namespace qalo {
namespace {

using testing::SecretaryFixture;

ModelProposal model_proposal(std::int64_t run, std::string payload = R"({"title":"写摘要"})") {
    ModelProposal m;
    m.run_id = run;
    m.kind = "task";
    m.operation = "create";
    // The payload has to be parsed here, before it is moved into payload_json below. The padded
    // title gives the same key as the trimmed one.
    m.dedupe_key = proposal_dedupe_key(Json::parse(payload), "task", "create", std::nullopt, " 写摘要 ", 3, std::nullopt);
    m.work_id = 3;
    m.title = "写摘要";
    m.payload_json = std::move(payload);
    m.source_refs_json = R"([{"source_type":"task","entity_id":1},{"source_type":"document","entity_id":2}])";
    m.confidence = 0.5;
    return m;
}

TEST(ProposalStore, IdentityKeysIgnoreWordingOrderAndSpacing) {
    // Neither the empty payload's type nor the title's case and outer spaces count: "  Write " and
    // "write" for work 3 share one key.
    EXPECT_EQ(proposal_dedupe_key(Json::object(), "task", "create", std::nullopt, "  Write ", 3, std::nullopt),
              proposal_dedupe_key(Json::array(), "task", "create", std::nullopt, "write", 3, std::nullopt));
    // For a kol_insight the expert in the payload is part of the identity, so equal titles about
    // experts 1 and 2 stay apart.
    EXPECT_NE(proposal_dedupe_key(Json{{"expert_id", 1}}, "kol_insight", "create", std::nullopt, "a", {}, {}),
              proposal_dedupe_key(Json{{"expert_id", 2}}, "kol_insight", "create", std::nullopt, "a", {}, {}));
    EXPECT_EQ(proposal_dedupe_key(Json::object(), "task", "create", 5, "a", {}, {}).size(), 67u);

    // Member order and whitespace in the payload, and the order of the source references, leave
    // the signature unchanged.
    EXPECT_EQ(proposal_input_signature(R"({"a":1, "b":[2]})", R"([{"x":1},{"y":2}])"),
              proposal_input_signature(R"({ "b":[2],"a":1})", R"([{"y":2}, {"x":1}])"));
    EXPECT_NE(proposal_input_signature(R"({"a":1})", "[]"), proposal_input_signature(R"({"a":2})", "[]"));
    // Input that does not parse is signed like null, and references that are not an array like an
    // empty list, so bad text gives a signature instead of an error.
    EXPECT_EQ(proposal_input_signature("not json", "not an array"), proposal_input_signature("null", "[]"));
}

TEST(ProposalStore, SavingSkipsDecidedContentAndKeepsOnePendingRowPerKey) {
    SecretaryFixture f;
    f.insert("INSERT INTO works (id, title, status, created_at, updated_at) VALUES (3, 'w', 'active', 1, 1)");
    const std::int64_t run = f.add_run("running", 1);
    // The result is empty when the content was already decided; otherwise it holds the new row or
    // the pending one that was found.
    auto save = [&](const ModelProposal& m) { return f.db([&](Connection& c) { return save_model_proposal(c, m, f.clock); }); };

    const auto first = save(model_proposal(run));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, "pending");
    EXPECT_EQ(first->suggested_kind, "task");
    EXPECT_EQ(first->suggested_work_id, 3);
    EXPECT_EQ(first->created_at, f.clock.now());

    // Moving the clock makes a rewrite visible: had the repeat touched the row, updated_at would
    // be 10 higher.
    f.clock.advance(10);
    ModelProposal reworded = model_proposal(f.add_run("running", 2));
    // Only the title changes; dedupe_key was already computed by model_proposal, so this still
    // meets the first row and must leave its wording and run alone.
    reworded.title = "写摘要（新）";
    const auto repeat = save(reworded);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->id, first->id);
    EXPECT_EQ(repeat->title, "写摘要");
    EXPECT_EQ(repeat->updated_at, first->updated_at);
    EXPECT_EQ(repeat->analysis_run_id, run);

    struct Case {
        const char* closed_as;
        std::string payload;
        bool stored;
    };
    // Rejected, confirmed and superseded rows block the same content, even when it is spaced
    // differently. An added "notes" member changes the signature and gets through, while resolved,
    // deleted and completed rows block nothing.
    const Case cases[] = {
        {"rejected", R"({"title":"写摘要"})", false},
        {"confirmed", R"({ "title" : "写摘要" })", false},
        {"superseded", R"({"title":"写摘要"})", false},
        {"rejected", R"({"title":"写摘要","notes":"多了"})", true},
        {"resolved", R"({"title":"写摘要"})", true},
        {"deleted", R"({"title":"写摘要"})", true},
        {"completed", R"({"title":"写摘要"})", true},
    };
    for (const Case& c : cases) {
        f.db([&](Connection& conn) {
            // Each case starts from exactly one row, so the UPDATE needs no WHERE, and the final
            // count is 2 when the repeat was stored and 1 when it was refused.
            conn.execute("DELETE FROM ai_proposals");
            save_model_proposal(conn, model_proposal(run), f.clock);
            conn.execute("UPDATE ai_proposals SET status = ?1", c.closed_as);
        });
        const auto saved = save(model_proposal(run, c.payload));
        EXPECT_EQ(saved.has_value(), c.stored) << c.closed_as << " " << c.payload;
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM ai_proposals"), c.stored ? 2 : 1);
    }
}

TEST(ProposalStore, LatestAnalysisShowsTheNewestRunWithOpenProposals) {
    SecretaryFixture f;
    const std::int64_t older = f.add_run("completed", 10);
    const std::int64_t newer = f.add_run("completed", 20);
    const std::int64_t failed = f.add_run("failed", 30);
    // This run started last, at 30, and has a pending proposal, so it would win if the run's
    // status were ignored.
    f.add_proposal({.run_id = failed});
    f.add_proposal({.run_id = newer, .status = "rejected"});
    const std::int64_t deferred = f.add_proposal({.run_id = newer});
    // With one proposal rejected and the other deferred, the run started at 20 has nothing open,
    // and the listing falls back to the run started at 10.
    f.insert("UPDATE ai_proposals SET deferred_at = 5 WHERE id = ?1", {deferred});
    const std::int64_t low = f.add_proposal({.run_id = older, .confidence = 0.2});
    const std::int64_t none = f.add_proposal({.run_id = older});
    const std::int64_t high = f.add_proposal({.run_id = older, .confidence = 0.9});

    const auto latest = f.db([&](Connection& c) { return query_latest_analysis_proposals(c, 20); });
    std::vector<std::int64_t> ids;
    for (const AiProposal& p : latest) ids.push_back(p.id);
    // Higher confidence comes first and a missing one last: 0.9, 0.2, then null, whatever the
    // insertion order.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{high, low, none}));
    // A limit of 0 is raised to 1 instead of giving an empty list.
    EXPECT_EQ(f.db([&](Connection& c) { return query_latest_analysis_proposals(c, 0); }).size(), 1u);

    // Reopening one proposal is enough to bring its newer run back, and the older run's three rows
    // then vanish from the list: results come from a single run.
    f.insert("UPDATE ai_proposals SET deferred_at = NULL WHERE id = ?1", {deferred});
    const Json listed = f.ok("list_latest_analysis_proposals");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], deferred);
    // A negative limit would read without bound: it is refused, not passed on.
    EXPECT_TRUE(f.invoke("list_latest_analysis_proposals", {{"limit", -1}}).contains("error"));
}

}  // namespace
}  // namespace qalo
