/*
 * Checks the user directions gathered for an analysis: captured inbox items, corrections noted on
 * proposals and reviews of expert insights, each tied to scopes such as a work. Reading and
 * selecting are separate steps: read_user_directions fetches everything once, and
 * take_user_directions applies a scope filter and yields the items with an omitted count.
 * collect_user_directions must give the same result as the two together. The tests cover the fair
 * share between scopes, cutting of long text, filtering, and repeated use of one read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/analysis_fixture.hpp"
#include "analysis/directions.hpp"

namespace qalo {
namespace {

using testing::AnalysisFixture;

class Directions : public ::testing::Test, public AnalysisFixture {
protected:
    // No filter means every scope, while an empty set matches no scope at all, so nullopt and
    // ScopeSet{} are not interchangeable.
    UserDirections directions(std::optional<ScopeSet> filter = std::nullopt) {
        return db([&](Connection& c) { return collect_user_directions(c, filter); });
    }
    void decide(std::int64_t proposal, const std::string& note) {
        insert("INSERT INTO review_decisions (proposal_id, reason_code, note, created_at) VALUES (?1, 'not_now', ?2, 1)",
               {proposal, note});
    }
};

// The scopes take turns, so the first 20 places alternate until the quiet work's 10 corrections
// are used up, and the busy one fills the other 260. Of 310 directions 280 are kept and 310 - 280
// = 30 omitted, all of them captures. Plain newest-first order could let the busy work crowd out
// the quiet one.
TEST_F(Directions, BalancesScopesRoundByRoundAndCountsWhatWasLeft) {
    const std::int64_t busy = add_work("忙");
    const std::int64_t quiet = add_work("闲");
    db([&](Connection& c) {
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) INSERT INTO inbox_items "
                  "(content, created_at) SELECT '记' || i, i FROM n");
        c.execute("INSERT INTO capture_context (inbox_id, work_id) SELECT id, ?1 FROM inbox_items", busy);
    });
    for (int i = 0; i < 10; ++i) decide(add_proposal({.work_id = quiet}), "别这样");
    const UserDirections d = directions();
    ASSERT_EQ(d.items.size(), 280u);
    EXPECT_EQ(d.omitted, 30u);
    const std::string busy_key = scope_key("work:", busy), quiet_key = scope_key("work:", quiet);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(d.items[i]["scopes"][0], i % 2 == 0 ? busy_key : quiet_key) << i;
    }
    for (std::size_t i = 20; i < 280; ++i) EXPECT_EQ(d.items[i]["type"], "user_capture");
    // Newest inbox item first within its scope.
    EXPECT_EQ(d.items[0]["inbox_id"], 300);
    EXPECT_EQ(d.items[1]["type"], "review_correction");
}

TEST_F(Directions, CutsUserTextAndFiltersByScope) {
    const std::int64_t work = add_work("课题");
    std::string text;
    for (int i = 0; i < 1201; ++i) text += "字";
    const std::int64_t long_item = add_inbox(text);
    capture(long_item, work);
    // A processed capture is still a direction: it stays in the list and only its processed flag
    // changes.
    insert("UPDATE inbox_items SET processed_at = 5 WHERE id = ?1", {long_item});
    const UserDirections all = directions();
    ASSERT_EQ(all.items.size(), 1u);
    EXPECT_EQ(all.items[0]["content_truncated"], true);
    // size() counts bytes, so 1200 kept characters of three bytes each give 3600.
    EXPECT_EQ(all.items[0]["content"].get<std::string>().size(), 1200u * 3);
    EXPECT_EQ(all.items[0]["processed"], true);
    EXPECT_EQ(directions(ScopeSet{"work:999"}).items.size(), 0u);
    // Directions outside the filter are not counted as omitted; that number covers only matching
    // ones that found no room.
    EXPECT_EQ(directions(ScopeSet{}).omitted, 0u);
    EXPECT_EQ(directions(ScopeSet{scope_key("work:", work)}).items.size(), 1u);
}

TEST_F(Directions, AnExpertLinkedToTwoWorksGivesTwoAssessments) {
    const std::int64_t a = add_work("甲"), b = add_work("乙");
    const std::int64_t expert = add_expert("王");
    link_expert(expert, a);
    link_expert(expert, b);
    add_insight(expert, "判断", "dismissed");
    add_insight(expert, "假设", "hypothesis");
    const UserDirections d = directions();
    // The dismissed insight gives one item for each linked work, 1 x 2 = 2. The hypothesis gives
    // none, otherwise there would be four.
    ASSERT_EQ(d.items.size(), 2u);
    std::set<std::int64_t> works;
    for (const Json& item : d.items) {
        EXPECT_EQ(item["type"], "expert_insight_review");
        works.insert(item["work_id"].get<std::int64_t>());
    }
    EXPECT_EQ(works, (std::set<std::int64_t>{a, b}));
}

}  // namespace
// Names from the unnamed namespace stay usable in the enclosing one within this file, so the
// fixture also works here.
TEST_F(Directions, OneReadServesEveryFilterAsAFreshReadWould) {
    const std::int64_t a = add_work("甲"), b = add_work("乙");
    capture(add_inbox("甲的事"), a);
    capture(add_inbox("乙的事"), b);
    decide(add_proposal({.work_id = a}), "别这样");
    const std::string a_key = scope_key("work:", a), b_key = scope_key("work:", b);
    const std::vector<ScopedDirection> read = db([&](Connection& c) { return read_user_directions(c); });
    // Narrowing one take must leave the shared read whole for the next.
    for (const std::optional<ScopeSet>& filter :
         {std::optional<ScopeSet>{ScopeSet{a_key}}, std::optional<ScopeSet>{}, std::optional<ScopeSet>{ScopeSet{b_key}},
          std::optional<ScopeSet>{ScopeSet{"work:999"}}}) {
        const UserDirections taken = take_user_directions(read, filter);
        const UserDirections fresh = directions(filter);
        EXPECT_EQ(Json(taken.items), Json(fresh.items));
        EXPECT_EQ(taken.omitted, fresh.omitted);
    }
    // The first work has two directions, its capture and the correction on its proposal.
    EXPECT_EQ(take_user_directions(read, ScopeSet{a_key}).items.size(), 2u);
}

}  // namespace qalo
