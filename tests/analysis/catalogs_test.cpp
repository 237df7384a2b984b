/*
 * Checks the two catalogs built from the database for an analysis: live works with their related
 * terms and linked records, and live experts with their insights. Each test fills a fresh fixture
 * with more rows than the catalog may hold, mixes in rows that must not count, then builds the
 * catalog once and checks order, limits and the numbers reported as omitted. Text limits are
 * probed with a multi-byte character, so cutting by bytes would give a different length.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/analysis_fixture.hpp"
#include "analysis/catalogs.hpp"
#include "knowledge/deleted_sources.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using testing::AnalysisFixture;

// The character takes three bytes in UTF-8, so chars(301) is 301 characters but 903 bytes, and a
// limit counted in bytes would fail the tests.
std::string chars(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "字";
    return text;
}

TEST(ProjectCatalog, HoldsTheNewestHundredLiveWorksWithTheirTermsAndContext) {
    AnalysisFixture f;
    f.db([](Connection& c) {
        // Of ids 1 to 130 the ten multiples of 13 are archived, which leaves 120 live works, more
        // than the 100 that fit.
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<130) INSERT INTO works "
                  "(title, status, created_at, updated_at) SELECT 'w' || i, CASE WHEN i % 13 = 0 THEN 'archived' "
                  "ELSE 'active' END, 1, i / 2 FROM n");
    });
    const std::int64_t study = 129;  // 130 is archived; 129 shares updated_at 64 with 128 and comes first
    f.insert("UPDATE works SET summary = ?1, category = 'clinical' WHERE id = ?2", {chars(301), study});
    for (const char* title : {"t1", "t2", "t3"}) f.add_task(study, title);
    // The done task, the resolved waiting item and the archived expert all belong to the work but
    // must stay out of its related terms, which are t1, t2 and t3.
    f.add_task(study, "done", "done");
    f.insert("INSERT INTO waiting_items (work_id, title, waiting_for, started_at, status, created_at, updated_at) "
             "VALUES (?1, 'resolved', '', 1, 'resolved', 1, 1)",
             {study});
    const std::int64_t archived = f.add_expert("归档", true);
    f.link_expert(archived, study);
    // 25 linked tasks of another work, the first with long notes, and one link to a task that is gone.
    for (int i = 0; i < 25; ++i) {
        const std::int64_t task = f.add_task(1, "linked" + std::to_string(i));
        // This task has the oldest link time, 0, but 500 as its own, and must still come first in
        // the context. Ordering by link time, newest first, would put it behind the others.
        if (i == 0) f.insert("UPDATE tasks SET notes = ?1, updated_at = 500 WHERE id = ?2", {chars(1201), task});
        f.insert("INSERT INTO project_relations (entity_kind, entity_id, clinical_work_id, revision, created_at, "
                 "updated_at) VALUES ('task', ?1, ?2, 1, 1, ?3)",
                 {task, study, std::int64_t{i}});
    }
    f.insert("INSERT INTO project_relations (entity_kind, entity_id, clinical_work_id, revision, created_at, "
             "updated_at) VALUES ('task', 999999, ?1, 1, 1, 1)",
             {study});

    const std::vector<Json> catalog = f.db([](Connection& c) { return build_project_catalog(c); });
    ASSERT_EQ(catalog.size(), 100u);
    EXPECT_EQ(catalog[0]["id"], study);
    EXPECT_EQ(catalog[1]["id"], 128);
    for (const Json& entry : catalog) EXPECT_NE(entry["status"], "archived");
    const Json& e = catalog[0];
    EXPECT_EQ(char_count(e["objective"].get<std::string>()), 300u);
    EXPECT_EQ(catalog[1]["objective"], nullptr);
    EXPECT_EQ(e["related_terms"].size(), 3u);
    for (const Json& term : e["related_terms"]) EXPECT_TRUE(term.get<std::string>().starts_with("t"));
    // The links keep the dangling one, 25 + 1 = 26. The context holds only records that exist: 20
    // shown and 25 - 20 = 5 omitted.
    EXPECT_EQ(e["clinical_links"].size(), 26u);
    EXPECT_EQ(e["clinical_context"]["items"].size(), 20u);
    EXPECT_EQ(e["clinical_context"]["omitted"], 5);
    const Json& newest = e["clinical_context"]["items"][0];
    EXPECT_EQ(newest["text_truncated"], true);
    EXPECT_EQ(char_count(newest["record"]["notes"].get<std::string>()), 1200u);
    EXPECT_EQ(newest["usage"], "context_only");
}

TEST(ExpertCatalog, ListsUpToTwentyLiveInsightsPerExpert) {
    AnalysisFixture f;
    const std::int64_t busy = f.add_expert("甲");
    const std::int64_t quiet = f.add_expert("乙");
    f.add_expert("丙", true);
    // These 23 are the insights that count; the dismissed one, the one with a resolved outcome and
    // the one citing a deleted source are neither listed nor counted. So 20 are shown and 23 - 20
    // = 3 omitted.
    for (int i = 0; i < 23; ++i) f.add_insight(busy, "i" + std::to_string(i), "reviewed", chars(1200), "[]", i);
    f.add_insight(busy, "dismissed", "dismissed");
    const std::int64_t closed = f.add_insight(busy, "closed");
    f.add_outcome_proposal("kol_insight", closed, "resolved");
    f.add_insight(busy, "cites deleted", "reviewed", "o", R"([{"source_id":"document:3"}])");
    f.db([](Connection& c) { mark_knowledge_sources_deleted(c, {"document:3"}); });

    const std::vector<Json> catalog = f.db([](Connection& c) { return collect_expert_insight_catalog(c); });
    ASSERT_EQ(catalog.size(), 2u);
    EXPECT_EQ(catalog[0]["id"], quiet);  // by name: 乙 before 甲
    EXPECT_EQ(catalog[0]["insights"], Json::array());
    EXPECT_EQ(catalog[0]["insights_omitted"], 0);
    const Json& b = catalog[1];
    ASSERT_EQ(b["insights"].size(), 20u);
    EXPECT_EQ(b["insights_omitted"], 3);
    EXPECT_EQ(b["insights"][0]["title"], "i22");
    EXPECT_EQ(char_count(b["insights"][0]["observation"].get<std::string>()), 1000u);
    EXPECT_EQ(b["insights"][0]["insight_revision"].get<std::string>().size(), 64u);
}

}  // namespace
}  // namespace qalo
