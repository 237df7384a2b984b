/*
 * Checks the list of notes and insights that is offered as expert evidence: which rows qualify,
 * their order, and how the list is filtered and cut. Each test seeds experts, works and links
 * through the fixture, then reads the list back through evidence(). The last test uses that full
 * list as its reference: it filters and cuts it by hand and expects the head query to give the
 * same items and the same number left out.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/analysis_fixture.hpp"
#include "knowledge/deleted_sources.hpp"
#include "kol/expert_evidence_list.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using testing::AnalysisFixture;

class ExpertEvidence : public ::testing::Test, public AnalysisFixture {
protected:
    // Without workspaces the list is not limited to any folder; bounded turns on the limit on how
    // many notes are read.
    std::vector<Json> evidence(std::optional<std::vector<std::int64_t>> workspaces = std::nullopt, bool bounded = false) {
        return db([&](Connection& c) { return query_expert_evidence(c, workspaces, bounded); });
    }
};

TEST_F(ExpertEvidence, NotesFirstThenStandingInsightsOncePerLinkedWork) {
    const std::int64_t a = add_work("甲"), b = add_work("乙");
    const std::int64_t ws = add_workspace("ws");
    link_workspace(a, ws);
    const std::int64_t expert = add_expert("王");
    const std::int64_t archived = add_expert("李", true);
    link_expert(expert, a);
    link_expert(expert, b);
    // Long on purpose: a note's content comes back whole, all 5000 characters, while an insight's
    // observation is cut.
    add_note(expert, a, std::string(5000, 'n'), 2);
    add_note(expert, std::nullopt, "无项目", 1);
    add_note(archived, a, "已归档的", 3);
    std::string observation;
    // 1500 characters are 4500 bytes in UTF-8, so the check for 1000 below tells a cut by
    // characters from a cut by bytes.
    for (int i = 0; i < 1500; ++i) observation += "观";
    const std::int64_t standing = add_insight(expert, "站得住", "revised", observation, "[]", 9);
    add_insight(expert, "被否", "dismissed");
    add_insight(archived, "归档专家的");
    add_insight(std::nullopt, "无专家", "hypothesis", "o", "[]", 8);
    add_insight(expert, "引用已删", "reviewed", "o", R"([{"source_id":"document:7"}])", 10);
    // Marked after the insight was stored, so the insight has to be dropped when the list is read.
    db([&](Connection& c) { mark_knowledge_sources_deleted(c, {"document:7"}); });

    const std::vector<Json> all = evidence();
    std::vector<std::string> seen;
    // Insights are known by title, notes by the first nine bytes of content, which is exactly
    // three Chinese characters, as in 无项目.
    for (const Json& row : all) seen.push_back(row.contains("title") ? row["title"].get<std::string>() : row["content"].get<std::string>().substr(0, 9));
    // Notes come newest first (2, 1), then insights newest first (9, 8). The insight stamped 9
    // appears twice because its expert is linked to two works; the one without an expert appears
    // once.
    EXPECT_EQ(seen, (std::vector<std::string>{"nnnnnnnnn", "无项目", "站得住", "站得住", "无专家"}));
    EXPECT_EQ(all[0]["content"].get<std::string>().size(), 5000u);
    EXPECT_FALSE(all[0].contains("source_type"));
    // This is JSON text, not an array, and lists all the expert's linked works although the note
    // itself belongs to one.
    EXPECT_EQ(all[0]["candidate_project_ids"], "[" + std::to_string(a) + "," + std::to_string(b) + "]");
    EXPECT_EQ(all[2]["source_type"], "kol_insight");
    EXPECT_EQ(all[2]["id"], standing);
    EXPECT_EQ(char_count(all[2]["observation"].get<std::string>()), 1000u);
    EXPECT_EQ(all[4]["name"], nullptr);

    // Only what belongs to works of the folder: the note without a work drops out.
    const std::vector<Json> filtered = evidence(std::vector<std::int64_t>{ws});
    ASSERT_EQ(filtered.size(), 2u);
    // The folder holds only the first work, so of the insight's two rows the one for that work
    // remains.
    EXPECT_EQ(filtered[1]["work_id"], a);
}

TEST_F(ExpertEvidence, BoundedModeReadsThe51NewestNotes) {
    const std::int64_t expert = add_expert("王");
    // The times repeat: notes 29 and 59 both get 29, while 30 and 60 get 0. Ties at the top
    // therefore test the order by id.
    for (int i = 1; i <= 60; ++i) add_note(expert, std::nullopt, "记" + std::to_string(i), i % 30);
    const std::vector<Json> rows = evidence(std::nullopt, true);
    ASSERT_EQ(rows.size(), 51u);
    EXPECT_EQ(rows[0]["content"], "记59");  // created 29, the larger id first
    EXPECT_EQ(rows[1]["content"], "记29");
    EXPECT_EQ(evidence(std::nullopt, false).size(), 60u);
}

TEST_F(ExpertEvidence, HeadIsTheFilteredListCutAtTheCap) {
    const std::int64_t a = add_work("甲"), b = add_work("乙");
    const std::int64_t expert = add_expert("王");
    link_expert(expert, a);
    link_expert(expert, b);
    add_note(expert, a, "甲", 4);
    add_note(expert, b, "乙", 3);
    add_note(expert, std::nullopt, "无项目", 2);
    add_insight(expert, "两项目", "reviewed", "o", "[]", 9);
    add_insight(std::nullopt, "无专家", "hypothesis", "o", "[]", 8);
    add_insight(expert, "引用已删", "reviewed", "o", R"([{"source_id":"document:7"}])", 10);
    db([&](Connection& c) { mark_knowledge_sources_deleted(c, {"document:7"}); });
    // Of the items without a work, the note and the insight without an expert are taken.
    const auto keep = [](const Json& item) { return !item.contains("source_type") || item["title"] == "无专家"; };

    const std::vector<Json> all = evidence();
    struct Case {
        std::vector<std::int64_t> works;
        std::size_t cap;
    };
    // The full list has six rows. The cases keep 4, 6, 6, 2 and 4 of them, so a cap of 2 leaves
    // out 4 and a cap of 0 leaves out all 4.
    for (const Case& c : {Case{{a}, 80}, Case{{a, b}, 80}, Case{{a, b}, 2}, Case{{}, 80}, Case{{b}, 0}}) {
        std::vector<Json> expected;
        for (const Json& item : all) {
            // A row with a work is judged by that work alone; keep decides only for rows without
            // one.
            const bool kept = item["work_id"].is_number_integer()
                                  ? std::find(c.works.begin(), c.works.end(), item["work_id"].get<std::int64_t>()) !=
                                        c.works.end()
                                  : keep(item);
            if (kept) expected.push_back(item);
        }
        const ExpertEvidenceHead head =
            db([&](Connection& conn) { return query_expert_evidence_head(conn, c.works, keep, c.cap); });
        const std::size_t shown = std::min(expected.size(), c.cap);
        EXPECT_EQ(head.items, std::vector<Json>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(shown)))
            << c.works.size() << " works, cap " << c.cap;
        EXPECT_EQ(head.left_out, expected.size() - shown) << c.works.size() << " works, cap " << c.cap;
    }
}

}  // namespace
}  // namespace qalo
