/*
 * Tests what a collected analysis snapshot keeps when the database holds more than it may carry.
 * Each test fills a fixture, calls collect with a request for a task kind and a choice of
 * workspaces, and compares the kept lists with the counters in truncated and source_counts. Limits
 * are tried at the edge, once with exactly the permitted number and once with one more, since a
 * counter must be absent when nothing was cut. Other tests fix the order of tasks, events and
 * documents, and what an empty or missing workspace list means.
 */
#include <gtest/gtest.h>

#include <tuple>

#include <nlohmann/json.hpp>

#include "analysis/analysis_fixture.hpp"
#include "kol/expert_evidence.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using testing::AnalysisFixture;

// Returns nullopt for a missing key, so a test can tell "nothing was cut", where no entry is
// written, from an entry that holds zero.
std::optional<std::uint32_t> counter(const CounterMap& map, const std::string& name) {
    const auto found = map.find(name);
    return found == map.end() ? std::nullopt : std::optional<std::uint32_t>(found->second);
}

TEST(SnapshotCaps, WholeWorkbenchListsKeep200AndCountTheRest) {
    struct Case {
        int open;
        std::optional<std::uint32_t> left_out;
    };
    for (const Case c : {Case{200, std::nullopt}, Case{201, 1}}) {
        AnalysisFixture f;
        f.add_tasks(c.open, std::nullopt, 5'000);
        // These done tasks are due long before the open ones, so they would lead the list if
        // status were not filtered. With 200 open tasks the counter must also stay absent, which
        // shows that done tasks are not counted as left out.
        f.add_tasks(3, std::nullopt, 1, "done");
        const AnalysisSnapshot s = f.collect(AnalysisFixture::request());
        EXPECT_EQ(s.brief.tasks_open.size(), 200u) << c.open;
        EXPECT_EQ(counter(s.truncated, "tasks_open_global"), c.left_out) << c.open;
        EXPECT_EQ(counter(s.brief.truncated, "tasks_open_global"), c.left_out) << c.open;
        // The source count gives what the snapshot holds, so it stays 200 even when 201 tasks are
        // open; the one left over shows only in truncated.
        EXPECT_EQ(s.brief.source_counts.tasks_open, 200u);
        for (const BriefFact& fact : s.brief.tasks_open) EXPECT_NE(fact.status, "done");
    }
}

TEST(SnapshotCaps, OpenTasksByDueTimeUndatedLastAndCalendarAroundTodayStart) {
    AnalysisFixture f;
    f.add_tasks(1, std::nullopt, std::nullopt);  // undated, id 1
    f.add_tasks(2, std::nullopt, 100);           // due 101, 102
    // The events lie at 53600 (afternoon), 136400 (tomorrow), 46400 (morning) and -40000
    // (yesterday). The list starts with the coming ones in rising time, then goes back through the
    // past ones from the latest, so it is not one sorted run.
    const std::int64_t noon = 50'000;
    const std::int64_t yesterday = f.add_event(std::nullopt, noon - 90'000, "昨天");
    const std::int64_t morning = f.add_event(std::nullopt, noon - 3'600, "上午");
    const std::int64_t tomorrow = f.add_event(std::nullopt, noon + 86'400, "明天");
    const std::int64_t afternoon = f.add_event(std::nullopt, noon + 3'600, "下午");
    const AnalysisSnapshot s = f.collect(AnalysisFixture::request());
    std::vector<std::int64_t> tasks, events;
    for (const BriefFact& fact : s.brief.tasks_open) tasks.push_back(*fact.entity_id);
    for (const BriefFact& fact : s.brief.calendar) events.push_back(*fact.entity_id);
    // Task 1 was inserted first but has no due time, so it goes behind 2 and 3, which are due at
    // 101 and 102.
    EXPECT_EQ(tasks, (std::vector<std::int64_t>{2, 3, 1}));
    EXPECT_EQ(events, (std::vector<std::int64_t>{afternoon, tomorrow, morning, yesterday}));
    EXPECT_EQ(s.brief.calendar[0].status, "meeting");
    EXPECT_FALSE(s.brief.calendar[0].due_at.has_value());

    // A kind outside the whole-workbench group keeps the brief's own lists.
    const AnalysisSnapshot brief_kind = f.collect(AnalysisFixture::request("daily_brief"));
    // Events without an end stay open, and an event starting at the end of today touches it.
    EXPECT_EQ(brief_kind.brief.calendar.size(), 4u);
}

TEST(SnapshotCaps, ExpertContextKeeps80ItemsAndCutsContent) {
    struct Case {
        int notes;
        std::size_t content_chars;
        std::optional<std::uint32_t> at_least;
        std::optional<std::uint32_t> note_text;
    };
    // The first case sits exactly on both limits, 80 items and 2000 characters, and reports
    // nothing. The second is one over on each, so both counters read 1.
    const Case cases[] = {{80, 2000, std::nullopt, std::nullopt}, {81, 2001, 1, 1}};
    for (const Case& c : cases) {
        AnalysisFixture f;
        const std::int64_t expert = f.add_expert("王");
        const std::int64_t work = f.add_work("课题");
        const std::int64_t ws = f.add_workspace("ws");
        f.link_workspace(work, ws);
        std::string long_text;
        for (std::size_t i = 0; i < c.content_chars; ++i) long_text += "字";
        f.add_note(expert, work, long_text, 1'000);
        // The long note and 50 short ones make 51 notes; the loop over insights below adds the
        // rest, 29 or 30. The long note has the latest time, 1000, and is expected at index 0,
        // where its cut length is checked.
        for (int i = 1; i < c.notes && i < 51; ++i) f.add_note(expert, work, "短", i);
        f.link_expert(expert, work);
        for (int i = 51; i < c.notes; ++i) f.add_insight(expert, "洞察" + std::to_string(i));
        const AnalysisSnapshot s = f.collect(AnalysisFixture::request("global_analysis", std::vector<std::int64_t>{ws}));
        EXPECT_EQ(s.expert_context.size(), 80u);
        EXPECT_EQ(counter(s.truncated, "expert_context_at_least"), c.at_least);
        EXPECT_EQ(counter(s.truncated, "expert_note_text"), c.note_text);
        EXPECT_EQ(char_count(s.expert_context[0]["content"].get<std::string>()), 2000u);
        const std::size_t notes = std::min<int>(c.notes, 51);
        EXPECT_EQ(s.source_counts["expert_notes"], notes);
        // Both cases keep 51 notes and 80 - 51 = 29 insights. In the second case it is therefore
        // the thirtieth insight that falls out, not a note.
        EXPECT_EQ(s.source_counts["expert_insights"], 80 - notes);
        std::size_t note_refs = 0;
        // Adds 1 for each reference to a note, so the total shows that the kept notes are all
        // listed as sources too.
        for (const AnalysisSourceRef& ref : s.source_refs) note_refs += ref.source_type == "kol_note";
        EXPECT_EQ(note_refs, notes);
    }
}

TEST(SnapshotCaps, EmptyWorkspaceListReadsNoFolderAndNoDigest) {
    AnalysisFixture f;
    const std::int64_t ws = f.add_workspace("ws");
    f.add_document(ws, "a.md", 2'000);
    const AnalysisSnapshot none = f.collect(AnalysisFixture::request());
    EXPECT_TRUE(none.documents.empty());
    EXPECT_TRUE(none.project_cognition.empty());
    // A missing list is the opposite of an empty one: nullopt reads the document and adds one
    // digest with global scope, while the empty list above reads neither.
    const AnalysisSnapshot all = f.collect(AnalysisFixture::request("global_analysis", std::nullopt));
    ASSERT_EQ(all.documents.size(), 1u);
    ASSERT_EQ(all.project_cognition.size(), 1u);
    EXPECT_EQ(all.project_cognition[0]["scope"], "global");
    std::vector<std::int64_t> five;
    for (int i = 0; i < 5; ++i) five.push_back(f.add_workspace("w" + std::to_string(i)));
    const AnalysisSnapshot capped = f.collect(AnalysisFixture::request("global_analysis", five));
    // Five folders ask for five digests; four are kept and the fifth is counted.
    EXPECT_EQ(capped.project_cognition.size(), 4u);
    EXPECT_EQ(counter(capped.truncated, "cognition_scopes"), 1u);
}

// Several folders are read in one pass over the index: each must keep the same documents,
// in the same order, as when read alone.
TEST(SnapshotCaps, FoldersReadTogetherKeepWhatEachKeepsAlone) {
    AnalysisFixture f;
    const std::int64_t big = f.add_workspace("big");
    const std::int64_t small = f.add_workspace("small");
    for (int i = 0; i < 104; ++i) {
        // All 104 documents are ready, four more than one folder may keep. Every third one shares
        // the time 500, 35 in all, so the order among those has to be settled by the later
        // criteria.
        const std::int64_t id = f.add_document(big, "d" + std::to_string(i) + ".md", i % 3 == 0 ? 500 : 2'000 + i);
        // Ties on the period and the hits fall to summary, extraction, access and path.
        const auto text_or_null = [](bool given, std::string text) {
            return given ? AnalysisFixture::SqlValue(std::move(text)) : AnalysisFixture::SqlValue(nullptr);
        };
        // The moduli differ so that the criteria do not line up. Every fourth document has a
        // summary, but only every eighth also has a summary_hash, equal there to its content_hash;
        // so summaries with a matching hash and with none both occur.
        f.insert("UPDATE document_index SET summary=?1, summary_hash=?2, last_extracted_at=?3, last_accessed_at=?4, "
                 "content_hash=?5, extension=?6 WHERE id=?7",
                 {text_or_null(i % 4 == 0, "摘要 " + std::to_string(i)), text_or_null(i % 8 == 0, "h" + std::to_string(i)),
                  std::int64_t{i % 5}, std::int64_t{i % 7}, "h" + std::to_string(i), std::string(i % 2 ? "md" : "txt"),
                  id});
    }
    f.add_document(big, "pending.pdf", 2'000, "pending");
    f.add_document(small, "s.md", 3'000);
    f.add_document(small, "t.md", 4'000, "needs_ocr");

    const auto kept = [](const AnalysisSnapshot& s, std::int64_t folder) {
        // Comparing vectors of tuples checks the order as well as the fields, so a folder that
        // keeps the right documents in another order still fails.
        std::vector<std::tuple<std::int64_t, std::string, std::string, std::optional<std::string>, std::optional<std::string>>> out;
        for (const AnalysisDocument& d : s.documents) {
            if (d.workspace_id == folder) out.emplace_back(d.document_id, d.relative_path, d.extension, d.content_hash, d.summary);
        }
        return out;
    };
    // The big folder overflows while the small one has room, so a limit or an order shared between
    // the folders would make this result differ from the two separate reads.
    const AnalysisSnapshot both = f.collect(AnalysisFixture::request("global_analysis", std::vector<std::int64_t>{big, small}));
    const AnalysisSnapshot big_alone = f.collect(AnalysisFixture::request("global_analysis", std::vector<std::int64_t>{big}));
    const AnalysisSnapshot small_alone = f.collect(AnalysisFixture::request("global_analysis", std::vector<std::int64_t>{small}));
    ASSERT_EQ(kept(both, big).size(), 100u);
    EXPECT_EQ(kept(both, big), kept(big_alone, big));
    EXPECT_EQ(kept(both, small), kept(small_alone, small));
    // Only ready documents cut by the limit count here, 104 - 100 = 4. The pending one and the one
    // awaiting OCR are reported by path below, both with the status "unavailable" in place of
    // their stored one.
    EXPECT_EQ(counter(both.truncated, "document_metadata"), 4u);
    EXPECT_EQ(both.source_counts["unavailable_documents"],
              (Json{{{"path", "pending.pdf"}, {"status", "unavailable"}, {"workspace_id", big}},
                    {{"path", "t.md"}, {"status", "unavailable"}, {"workspace_id", small}}}));
}

TEST(SnapshotSources, ClassificationMemoryOnlyForTheKindsThatUseIt) {
    AnalysisFixture f;
    const std::pair<const char*, const char*> cases[] = {{"global_analysis", "local_feedback_memory_v1"},
                                                         {"work_draft", "local_feedback_memory_v1"},
                                                         {"weekly_report", ""}};
    // The strategy key is checked for weekly_report as well, where it must be present but blank.
    for (const auto& [kind, strategy] : cases) {
        const AnalysisSnapshot s = f.collect(AnalysisFixture::request(kind));
        EXPECT_EQ(s.classification_memory["strategy"], strategy) << kind;
        EXPECT_EQ(s.task_kind, kind);
    }
}

}  // namespace
}  // namespace qalo
