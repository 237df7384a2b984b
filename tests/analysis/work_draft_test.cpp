/*
 * Exercises build_work_draft_snapshot against a fixture database, checking what it adds around one
 * work and how it trims document texts. A snapshot, either collected by the fixture or filled by
 * hand, is moved into the builder together with a work id, and the returned snapshot is what the
 * checks read. The first test covers list caps, linked items and an unknown work; the second
 * covers the document budget.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/analysis_fixture.hpp"
#include "analysis/work_draft.hpp"
#include "db/error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using testing::AnalysisFixture;

// The text is plain ASCII, so its byte length equals its character count and selected_chars agrees
// with it from the start.
AnalysisDocument text_document(std::int64_t id, std::size_t chars) {
    AnalysisDocument d;
    d.document_id = id;
    d.relative_path = "d" + std::to_string(id) + ".md";
    d.selected_text = std::string(chars, 'x');
    d.selected_chars = static_cast<std::uint32_t>(chars);
    return d;
}

TEST(WorkDraftSnapshot, FocusesOnTheWorkAndCapsItsLists) {
    AnalysisFixture f;
    const std::int64_t work = f.add_work("课题", "active", "clinical");
    const std::int64_t other = f.add_work("别的");
    f.add_tasks(450, work, 100);
    f.add_tasks(2, other, 100);
    const std::int64_t linked = f.add_task(other, "关联任务");
    // The linked task stays owned by the other work; this row alone ties it to the focused one, so
    // it should appear under clinical_linked_items and not among the work's own tasks.
    f.insert("INSERT INTO project_relations (entity_kind, entity_id, clinical_work_id, revision, created_at, "
             "updated_at) VALUES ('task', ?1, ?2, 3, 1, 1)",
             {linked, work});
    AnalysisSnapshot collected = f.collect(AnalysisFixture::request("work_draft"));
    // Counted before the snapshot is moved into the builder, since collected must not be read
    // afterwards.
    const std::size_t refs_before = collected.source_refs.size();
    const AnalysisSnapshot s =
        f.db([&](Connection& c) { return build_work_draft_snapshot(c, std::move(collected), work); });
    const Json& focused = *s.focused_work;
    EXPECT_EQ(focused["work"]["id"], work);
    EXPECT_EQ(focused["tasks"].size(), 300u);
    // 450 tasks less the 300 kept leaves 150 reported as cut.
    EXPECT_EQ(s.truncated.at("focused_tasks"), 150u);
    EXPECT_EQ(focused["tasks"][0]["due_at"], 101);
    // The work's own tasks have no project_relations row, hence a null work id and revision 0; the
    // single row, with revision 3, belongs to the linked task.
    EXPECT_EQ(focused["tasks"][0]["clinical_work_id"], nullptr);
    EXPECT_EQ(focused["tasks"][0]["clinical_relation_revision"], 0);
    ASSERT_EQ(focused["clinical_linked_items"].size(), 1u);
    EXPECT_EQ(focused["clinical_linked_items"][0]["record"]["id"], linked);
    EXPECT_EQ(focused["clinical_links"].size(), 1u);
    EXPECT_EQ(focused["clinical_linked_items"][0]["usage"], "Related context; original project ownership is unchanged");
    EXPECT_EQ(s.source_refs.size(), refs_before + 300 + 1);
    EXPECT_EQ(s.source_refs.back().source_type, "work");
    EXPECT_EQ(s.project_cognition.back()["scope"], "work-" + std::to_string(work));

    // If nothing is thrown, the fallback error names "none", so the message comparison below fails
    // instead of passing unnoticed.
    const DbError missing = [&] {
        try {
            f.db([&](Connection& c) { return build_work_draft_snapshot(c, AnalysisSnapshot{}, 424242); });
        } catch (const DbError& e) {
            return e;
        }
        return DbError::not_found("none");
    }();
    EXPECT_STREQ(missing.what(), "not found: work");
}

TEST(WorkDraftSnapshot, DocumentBudgetCutsTextsToTheCharactersAndFilesLeft) {
    // The three vectors run in parallel, one entry per document. Four texts of 15,000 are capped
    // at 12,000 each; three use 36,000, leaving 4,000 for the fourth, so all keep text and all are
    // truncated. With ten texts of 100, the file limit is reached first: the last two lose their
    // text and still count as truncated.
    struct Case {
        std::vector<std::size_t> texts;
        std::vector<bool> with_text;
        std::vector<bool> truncated;
    };
    // 40,000 characters and 8 files by default, at most 12,000 characters a document.
    const Case cases[] = {
        {{15'000, 15'000, 15'000, 15'000}, {true, true, true, true}, {true, true, true, true}},
        {{100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
         {true, true, true, true, true, true, true, true, false, false},
         {false, false, false, false, false, false, false, false, true, true}},
    };
    AnalysisFixture f;
    const std::int64_t work = f.add_work("课题");
    for (const Case& c : cases) {
        AnalysisSnapshot s;
        s.source_counts = Json::object();
        for (std::size_t i = 0; i < c.texts.size(); ++i) s.documents.push_back(text_document(i + 1, c.texts[i]));
        s = f.db([&](Connection& conn) { return build_work_draft_snapshot(conn, std::move(s), work); });
        std::vector<bool> with_text, truncated;
        std::uint32_t total = 0;
        for (const AnalysisDocument& d : s.documents) {
            with_text.push_back(d.selected_text.has_value());
            truncated.push_back(d.truncated);
            // A document left without text must report zero characters, not its former length.
            EXPECT_EQ(d.selected_text ? char_count(*d.selected_text) : 0u, d.selected_chars);
            EXPECT_LE(d.selected_chars, 12'000u);
            total += d.selected_chars;
        }
        EXPECT_EQ(with_text, c.with_text);
        EXPECT_EQ(truncated, c.truncated);
        EXPECT_LE(total, 40'000u);
        EXPECT_EQ(s.source_counts["document_chars"], total);
    }
}

}  // namespace
}  // namespace qalo
