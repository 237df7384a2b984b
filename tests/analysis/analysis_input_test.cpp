/*
 * Tests the steps that turn a workbench into a model input of limited size: the time window, the
 * budgets, the trimming to a budget and the building of whole snapshots. The trimming tests first
 * measure a snapshot under a budget it can't reach, then lower the budget by a known amount and
 * compare the names of the recorded cuts. The database tests seed rows through AnalysisFixture.
 * One builds on a pool thread while the shared connection is held, and the GlobalSnapshot tests
 * compare hashes and chosen fields.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/analysis_fixture.hpp"
#include "analysis/analysis_input.hpp"
#include "analysis/coverage.hpp"
#include "analysis/documents.hpp"
#include "db/error.hpp"
#include "storage/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/thread_pool.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using testing::AnalysisFixture;

TEST(AnalysisWindow, TodayRunsFromLocalMidnightToLocalMidnightAcrossDaylightSaving) {
    testing::EnvGuard env;
    // The window follows the process's time zone, so this has to come before the first call of
    // analysis_window.
    env.set("TZ", "Europe/Berlin");
    struct Case {
        std::int64_t now;
        const char* date;
        std::int64_t start;
        std::int64_t end;
    };
    // The first day lasts 82'800 seconds and the second 90'000, so adding 86'400 to the start
    // would miss the next midnight on both.
    const Case cases[] = {
        {1'774'778'400, "2026-03-29", 1'774'738'800, 1'774'821'600},  // 12:00 on the 23-hour day
        {1'792'926'000, "2026-10-25", 1'792'879'200, 1'792'969'200},  // 12:00 on the 25-hour day
        {1'781'085'600, "2026-06-10", 1'781'042'400, 1'781'128'800},  // 12:00 on an ordinary day
    };
    for (const Case& c : cases) {
        const AnalysisWindow w = analysis_window(c.now);
        EXPECT_EQ(w.date, c.date);
        EXPECT_EQ(w.today_start, c.start) << c.date;
        EXPECT_EQ(w.today_end, c.end) << c.date;
        EXPECT_EQ(w.period_end, c.now);
        // The period is the last 24 hours by the clock count, whatever the length of the local
        // day.
        EXPECT_EQ(w.period_start, c.now - 86'400);
    }
}

TEST(DocumentBudget, FollowsTheModelsStatedLimits) {
    struct Case {
        std::optional<std::uint32_t> limit;
        bool broad;
        std::uint32_t chars, files;
    };
    // With a stated limit the characters fit a quarter of what lies above 8'000: 128'000 gives
    // 120'000 / 4 = 30'000, and 8'003 gives 3 / 4, which rounds down to 0. A million would give
    // 248'000 but is held at 160'000. The broad flag makes a difference in the rows without a
    // limit: 40'000 characters against 12'000.
    const Case cases[] = {
        {128'000, false, 30'000, 8}, {1'000'000, false, 160'000, 32}, {8'003, true, 0, 0},
        {100'000, false, 23'000, 6}, {std::nullopt, true, 40'000, 8},  {std::nullopt, false, 12'000, 4},
    };
    for (const Case& c : cases) {
        const DocumentBudget b = document_budget(c.limit, c.broad);
        EXPECT_EQ(b.chars, c.chars) << c.limit.value_or(0);
        EXPECT_EQ(b.files, c.files) << c.limit.value_or(0);
    }
    EXPECT_EQ(input_char_budget(std::nullopt), 120'000u);
    EXPECT_EQ(input_char_budget(128'000), 120'000u);
    // A limit below the reserve gives zero; an unsigned subtraction that wrapped around would give
    // a huge budget instead.
    EXPECT_EQ(input_char_budget(5'000), 0u);
}

// A snapshot with two elements in every trimmable list, each about 5,000 characters,
// so that the counters a cut adds stay small beside what it removes.
AnalysisSnapshot heavy_snapshot() {
    const std::string text(5'000, 'x');
    AnalysisSnapshot s;
    s.task_kind = "global_analysis";
    // The open opinions are empty, so the closed ones are the only part of the history that can be
    // cut here.
    s.round_history = {Json{{"scope", "work:1"},
                            {"opinions", Json::array()},
                            {"closed_opinions", Json::array({Json{{"title", text}}, Json{{"title", text}}})}}};
    for (int i = 0; i < 2; ++i) {
        s.expert_context.push_back(Json{{"content", text}});
        s.user_directions.push_back(Json{{"content", text}});
        s.capture_contexts.push_back(Json{{"note", text}});
        s.project_catalog.push_back(Json{{"id", i}, {"clinical_context", Json{{"items", text}}}});
        AnalysisDocument d;
        d.selected_text = text;
        d.selected_chars = 5'000;
        s.documents.push_back(d);
    }
    return s;
}

TEST(InputBudget, TrimsTheLeastNeededListsFirstAndRecordsEachCut) {
    // Measured as the budget step leaves it: with its figures and a hash.
    AnalysisSnapshot measured = heavy_snapshot();
    // A million characters is far more than the snapshot holds, so this call adds the figures and
    // the hash without cutting anything.
    apply_input_budget(measured, 1'000'000);
    const std::size_t full = char_count(serialize_ai_evidence(snapshot_value(measured)));
    struct Case {
        long over_by;  // characters the budget lacks
        std::vector<std::string> cut;
    };
    // Each list weighs about 10'000 characters, so each step of 10'000 uses up one more list and
    // the extra 2'500 cuts into the next. At 12'500 both closed opinions go and then one expert
    // entry. The names stand in alphabetical order, as the counters are read back, and not in the
    // order of cutting.
    const Case cases[] = {
        {-20, {}},
        {2'500, {"input_budget_closed_opinions"}},
        {12'500, {"input_budget_closed_opinions", "input_budget_expert_context"}},
        {22'500, {"input_budget_closed_opinions", "input_budget_expert_context", "input_budget_user_directions"}},
        {32'500,
         {"input_budget_clinical_context", "input_budget_closed_opinions", "input_budget_expert_context",
          "input_budget_user_directions"}},
        {52'500,
         {"input_budget_capture_contexts", "input_budget_clinical_context", "input_budget_closed_opinions",
          "input_budget_document_text", "input_budget_expert_context", "input_budget_user_directions"}},
    };
    for (const Case& c : cases) {
        AnalysisSnapshot s = heavy_snapshot();
        // Computed with signed numbers because over_by may be negative: -20 makes the budget 20
        // characters larger than the measured text.
        const std::uint32_t budget = static_cast<std::uint32_t>(static_cast<long>(full) - c.over_by);
        apply_input_budget(s, budget);
        std::vector<std::string> cut;
        for (const auto& [name, count] : s.truncated) {
            // Other steps may record counters in the same map, so only those of the budget step
            // are kept.
            if (name.starts_with("input_budget_")) cut.push_back(name);
        }
        EXPECT_EQ(cut, c.cut) << c.over_by;
        EXPECT_LE(s.source_counts["input_chars"].get<std::size_t>(), budget) << c.over_by;
        EXPECT_EQ(s.source_counts["input_char_budget"], budget);
        // heavy_snapshot() sets no hash, so a value here shows that the budget step wrote one.
        EXPECT_EQ(s.snapshot_hash.size(), 64u);
    }
}

// Two elements of about 5,000 characters in each list the later stages cut, every
// document, fact and focused task cited in `source_refs`.
AnalysisSnapshot wide_snapshot() {
    const std::string text(5'000, 'y');
    AnalysisSnapshot s;
    s.task_kind = "work_draft";
    s.round_tickets = {{"work:1", 1, "f"}};
    s.round_history = {Json{{"scope", "work:1"},
                            {"opinions", Json::array({Json{{"title", text}}, Json{{"title", text}}})},
                            {"closed_opinions", Json::array()}}};
    Json tasks = Json::array();
    for (int i = 1; i <= 2; ++i) {
        AnalysisDocument d;
        d.workspace_id = 1;
        d.document_id = i;
        d.relative_path = "d.md";
        d.summary = text;
        d.source_ref = {"document", i, 1, "d.md", std::nullopt, std::nullopt};
        s.documents.push_back(d);
        s.source_refs.push_back(d.source_ref);
        s.project_cognition.push_back(Json{{"scope", "work-1"}, {"entry", text}});
        // The entry starts as null, and the first push_back turns it into an array.
        s.source_counts["unavailable_documents"].push_back(Json{{"path", text}, {"workspace_id", 1}});
        // Puts one fact into each of the two brief lists and cites it under the same type and id,
        // so that a cut can find the reference belonging to the fact.
        for (auto [list, type] : {std::pair{&s.brief.activity, "activity"}, std::pair{&s.brief.tasks_open, "task_open"}}) {
            BriefFact f;
            f.type = type;
            f.entity_id = i;
            f.summary = text;
            list->push_back(f);
            s.source_refs.push_back({type, i, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        }
        tasks.push_back(Json{{"id", i}, {"title", text}});
        s.source_refs.push_back({"task", i, std::nullopt, std::nullopt, std::nullopt, 1});
        s.expert_catalog.push_back(Json{{"name", text}, {"insights", Json::array()}});
    }
    s.focused_work = Json{{"work", Json{{"id", 1}}}, {"tasks", std::move(tasks)}};
    // This reference belongs to the focused work itself, which isn't an element of a list and so
    // outlasts every cut.
    s.source_refs.push_back({"work", 1, std::nullopt, std::nullopt, std::nullopt, 1});
    // Called after the loop, when all the documents it summarizes are in place.
    summarize_document_coverage(s);
    return s;
}

TEST(InputBudget, HoldsForEveryListAndTakesTheReferencesOfWhatItCuts) {
    AnalysisSnapshot measured = wide_snapshot();
    apply_input_budget(measured, 1'000'000);
    const long full = static_cast<long>(char_count(serialize_ai_evidence(snapshot_value(measured))));
    // The order in which the lists are used up, the first one first. Changing the order of the
    // trimming stages means changing this list too.
    const std::vector<std::string> order = {"documents",       "project_cognition", "unavailable_documents",
                                            "brief_activity",  "brief_tasks_open",  "focused_tasks",
                                            "opinions",        "expert_catalog"};
    // Stage 3, for example, lacks 2 * 10'000 + 2'500 characters: the documents and the cognition
    // entries go completely, then one unavailable document, which gives three names.
    for (std::size_t stages = 0; stages <= order.size(); ++stages) {
        // Short by half an element beyond the lists before, so that this stage cuts one.
        const long over_by = stages == 0 ? -20 : static_cast<long>(stages - 1) * 10'000 + 2'500;
        AnalysisSnapshot s = wide_snapshot();
        const auto budget = static_cast<std::uint32_t>(full - over_by);
        apply_input_budget(s, budget);
        std::vector<std::string> cut;
        for (const auto& [name, count] : s.truncated) {
            // 13 is the length of "input_budget_", which leaves the bare list name used in the
            // order above.
            if (name.starts_with("input_budget_")) cut.push_back(name.substr(13));
        }
        std::vector<std::string> expected(order.begin(), order.begin() + static_cast<long>(stages));
        // The counters come back sorted by name, so the expected names are sorted the same way.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(cut, expected) << over_by;
        // Measures the finished snapshot again instead of relying on the figure that the budget
        // step recorded.
        EXPECT_LE(char_count(serialize_ai_evidence(snapshot_value(s))), budget) << over_by;
        // What is left is cited, and nothing that went.
        const std::size_t cited = s.documents.size() + s.brief.activity.size() + s.brief.tasks_open.size() +
                                  (*s.focused_work)["tasks"].size() + 1;
        EXPECT_EQ(s.source_refs.size(), cited) << over_by;
        EXPECT_EQ(s.source_counts["document_coverage"].size(), s.documents.size()) << over_by;
    }

    // A budget nothing fits: every list that may go is gone; the work and its scope stay.
    AnalysisSnapshot s = wide_snapshot();
    // 100 characters are too few even for what may not be cut, and the call still returns normally
    // with that remainder.
    apply_input_budget(s, 100);
    EXPECT_TRUE(s.documents.empty() && s.project_cognition.empty() && s.brief.tasks_open.empty() &&
                s.expert_catalog.empty() && s.source_counts["unavailable_documents"].empty());
    EXPECT_TRUE(s.round_history[0]["opinions"].empty());
    EXPECT_TRUE((*s.focused_work)["tasks"].empty());
    ASSERT_EQ(s.source_refs.size(), 1u);
    EXPECT_EQ(s.source_refs[0].source_type, "work");
    // The counter holds the number of elements removed, here both open tasks.
    EXPECT_EQ(s.truncated["input_budget_brief_tasks_open"], 2u);
}

TEST(SnapshotOnPool, BuildsOnItsOwnConnectionWhileTheSharedOneIsHeld) {
    AnalysisFixture f;
    f.add_work("课题");
    ThreadPool pool(1);
    const AnalysisSnapshot s = f.db([&](Connection&) {
        // The shared lock is held here; a build that needed it would never finish.
        auto future = build_snapshot_on_pool(pool, database_path(), [](Connection& c) {
            return collect_snapshot_sources(c, AnalysisFixture::request());
        });
        return future.get();
    });
    EXPECT_EQ(s.brief.works.size(), 1u);
    // /dev/null isn't a directory, so no database can be opened below it. The exception is carried
    // by the future and thrown again by get() on this thread.
    auto failing = build_snapshot_on_pool(pool, "/dev/null/x.db", [](Connection& c) {
        return collect_snapshot_sources(c, AnalysisFixture::request());
    });
    EXPECT_ANY_THROW(failing.get());
}

// One work with a folder, a document, tasks, an expert's note, a pending proposal and
// a captured inbox item; every value fixed.
class GlobalSnapshot : public ::testing::Test, public AnalysisFixture {
protected:
    void SetUp() override {
        // Set before any window is computed, since the date and the day's bounds in the snapshot
        // depend on it.
        env.set("TZ", "Asia/Shanghai");
        work = add_work("课题");
        const std::int64_t other = add_work("别的");
        const std::int64_t ws = add_workspace("ws");
        link_workspace(work, ws);
        // Modified 10'000 seconds before the time that build() uses as now, which puts the
        // document inside the 24-hour period.
        add_document(ws, "方案.md", 1'764'990'000);
        add_tasks(2, work, 1'765'100'000);
        // Belongs to a work outside the ticket's scope; the snapshot must show two open tasks and
        // not three.
        add_tasks(1, other, 1'765'100'000);
        const std::int64_t expert = add_expert("王");
        add_note(expert, work, "随访建议");
        const std::int64_t proposal = add_proposal({.work_id = work, .title = "补充样本"});
        // Ties the proposal to the work's scope, the same key that build() puts in its ticket, so
        // that it turns up in that scope's history.
        insert("INSERT INTO secretary_proposal_scopes VALUES (?1, ?2)", {proposal, scope_key("work:", work)});
        inbox = add_inbox("记一下");
        capture(inbox, work);
    }

    AnalysisSnapshot build(std::optional<std::int64_t> focused = std::nullopt) {
        return db([&](Connection& c) {
            // The current time is a constant, so the window and the date derived from it are the
            // same on every run.
            return build_global_analysis_snapshot(c, analysis_window(1'765'000'000),
                                                  {{scope_key("work:", work), 1, "f"}}, focused);
        });
    }

    testing::EnvGuard env;
    std::int64_t work = 0, inbox = 0;
};

TEST_F(GlobalSnapshot, TheSameWorkbenchGivesTheSameGoldenSnapshot) {
    const AnalysisSnapshot s = build();
    EXPECT_EQ(s.snapshot_hash, build().snapshot_hash);
    // The digest text carries the time it was generated at; everything else is pinned.
    AnalysisSnapshot pinned = s;
    // Blanks the text that varies with time, then computes the hash again so that it covers only
    // fixed values.
    for (Json& entry : pinned.project_cognition) entry["entry"] = "";
    rehash_collected_snapshot(pinned, "{}");
    // Covers the snapshot as a whole, so a change to the seeded rows or to the content that is
    // hashed calls for a new constant.
    EXPECT_EQ(pinned.snapshot_hash, "6cce70549611762f19321627adcc4813b63008e0d69a56c815e5d7dc1a7e6f32");
    EXPECT_EQ(s.brief.date, "2025-12-06");
    EXPECT_EQ(s.brief.tasks_open.size(), 2u);
    ASSERT_EQ(s.documents.size(), 1u);
    EXPECT_EQ(s.source_counts["documents_read"], 0);
    EXPECT_EQ(s.source_counts["documents_unread"], 1);  // in the period, but no cached text
    // Compares the whole map, so an additional counter fails the test as much as a missing one.
    EXPECT_EQ(s.truncated, (CounterMap{{"document_unread", 1}}));
    ASSERT_EQ(s.round_history.size(), 1u);
    EXPECT_EQ(s.round_history[0]["opinions"][0]["title"], "补充样本");
    ASSERT_EQ(s.capture_contexts.size(), 1u);
    ASSERT_EQ(s.user_directions.size(), 1u);
    EXPECT_EQ(s.user_directions[0]["content"], "记一下");
    EXPECT_FALSE(s.focused_inbox.has_value());
}

TEST_F(GlobalSnapshot, AFocusedInboxItemIsAddedAndRehashed) {
    const AnalysisSnapshot plain = build();
    const AnalysisSnapshot s = build(inbox);
    ASSERT_TRUE(s.focused_inbox.has_value());
    EXPECT_EQ((*s.focused_inbox)["capture_context"]["work_id"], work);
    // The reference to the focused item is appended behind those that the plain snapshot already
    // has.
    EXPECT_EQ(s.source_refs.back().source_type, "inbox");
    EXPECT_NE(s.snapshot_hash, plain.snapshot_hash);
    // No inbox item has this id, and asking for it must raise an error instead of giving a
    // snapshot without a focus.
    EXPECT_THROW(build(424242), DbError);
}

}  // namespace
}  // namespace qalo
