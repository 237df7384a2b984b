/*
 * Tests how the text of an analysis answer is stored and how it ends the run. The fixture prepares
 * a work with one open task and a hand-made snapshot; admit() starts a run and puts its round
 * tickets into the snapshot, and persist() then hands over the answer. The tests read back the run
 * row, the stored answer with its warnings, the queued proposals and the round. Whatever the
 * outcome, the round must be released; its baseline moves when the answer is accepted, but not
 * when the answer is unreadable or its tickets are stale.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/analysis_fixture.hpp"
#include "analysis/persist_result.hpp"
#include "analysis/snapshot.hpp"
#include "secretary/fingerprint.hpp"
#include "secretary/rounds.hpp"
#include "util/command_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using testing::AnalysisFixture;

// A run admitted to the round of one work with one open task, and a snapshot showing
// that task.
class Persist : public ::testing::Test {
protected:
    // Leaves the run unstarted, because some tests must change the database between this setup and
    // admit(). The task goes in twice, as a fact and as a source reference, since the proposals
    // built below cite it by type and id.
    void SetUp() override {
        work = f.add_work("课题");
        other_work = f.add_work("别的课题");
        task = f.add_task(work, "写报告");
        snapshot.task_kind = "global_analysis";
        snapshot.locale = "zh-CN";
        BriefFact fact;
        fact.type = "task_open";
        fact.entity_id = task;
        fact.work_id = work;
        snapshot.brief.tasks_open.push_back(fact);
        AnalysisSourceRef ref;
        ref.source_type = "task_open";
        ref.entity_id = task;
        snapshot.source_refs.push_back(ref);
    }

    // Starts the run and admits it to the work's round.
    void admit() {
        // The tickets record the state of the round at this moment, so whatever a test changes
        // afterwards counts as a change during the run. Calling this again creates a new run and
        // replaces the old tickets.
        run = f.add_run("running", f.clock.now());
        snapshot.round_tickets = f.db([&](Connection& c) { return start_round_run(c, run, {scope()}, f.clock); });
        // A fatal assertion leaves only this helper, not the test that called it, so the test runs
        // on after a failure here.
        ASSERT_EQ(snapshot.round_tickets.size(), 1u);
    }

    std::string scope() const { return fmt::format("work:{}", work); }

    Json task_proposal(const std::string& title, std::optional<std::int64_t> work_id, const std::string& reason = "r") {
        Json p = {{"kind", "task"}, {"operation", "create"}, {"title", title}, {"payload", Json::object()},
                  {"reason", reason},
                  {"source_refs", Json::array({{{"source_type", "task_open"}, {"entity_id", task}}})}};
        // The key is always written, as JSON null when there is no work, so a proposal without a
        // work is tested with an explicit null and not with a missing field.
        p["work_id"] = work_id ? Json(*work_id) : Json(nullptr);
        return p;
    }

    static std::string answer(const std::vector<Json>& proposals, const Json& summary = nullptr) {
        Json a = {{"proposals", proposals}};
        // Without a summary the key is left out entirely, which makes persisting write a summary
        // of its own.
        if (!summary.is_null()) a["summary"] = summary;
        return a.dump();
    }

    // Returns the number of proposals that were queued, not the number in the answer. Needs
    // admit() first, which sets the run and the tickets.
    std::int64_t persist(const std::string& text) {
        return f.db([&](Connection& c) { return persist_analysis_result(c, run, snapshot, text, f.clock); });
    }

    Json run_row() {
        return f.db([&](Connection& c) {
            Statement s = c.query("SELECT status,summary,error_code,error_message FROM analysis_runs WHERE id=?1", run);
            s.step();
            // Null columns become JSON null, so a test can compare the whole row at once and also
            // notice an error code that should not be there.
            return Json{{"status", s.get_text(0)},
                        {"summary", s.get_opt_text(1) ? Json(*s.get_opt_text(1)) : Json(nullptr)},
                        {"error_code", s.get_opt_text(2) ? Json(*s.get_opt_text(2)) : Json(nullptr)},
                        {"error_message", s.get_opt_text(3) ? Json(*s.get_opt_text(3)) : Json(nullptr)}};
        });
    }

    Json warnings() {
        return Json::parse(f.db([&](Connection& c) {
            // A missing output row reads as JSON null and not as an empty array, so comparing with
            // Json::array() also proves that the row was written.
            return c.query_text("SELECT warnings_json FROM analysis_outputs WHERE run_id=?1", run).value_or("null");
        }));
    }

    std::int64_t run_proposals() {
        return f.count(fmt::format("SELECT COUNT(*) FROM ai_proposals WHERE analysis_run_id={}", run));
    }

    // Counts the rounds still held by the run. Anything but 0 after the run has ended would mean
    // that the scope is still occupied.
    std::int64_t held_rounds() {
        return f.count(fmt::format("SELECT COUNT(*) FROM secretary_rounds WHERE active_run={}", run));
    }

    std::string baseline() {
        return f.db([&](Connection& c) {
            return c.query_text("SELECT baseline FROM secretary_rounds WHERE scope=?1", scope()).value_or("");
        });
    }

    // Computes the fingerprint of the scope as it is now, to compare with the baseline stored in
    // the round.
    std::string fingerprint() {
        return f.db([&](Connection& c) { return scope_fingerprint(c, scope(), true); });
    }

    AnalysisFixture f;
    std::int64_t work = 0, other_work = 0, task = 0, run = 0;
    AnalysisSnapshot snapshot;
};

TEST_F(Persist, AValidAnswerQueuesItsProposalsOnceEndsTheRunAndSettlesItsRounds) {
    admit();
    // The first two proposals differ only in their reason and count as one, so three proposals
    // give two rows.
    const std::string text = answer({task_proposal("整理数据", work, "第一次"), task_proposal("整理数据", work, "又一次"),
                                     task_proposal("联系统计师", work)},
                                    "- 摘要");
    EXPECT_EQ(persist(text), 2);
    EXPECT_EQ(run_proposals(), 2);
    // Each queued proposal must also be tied to the scope of the round, hence two rows here for
    // two proposals.
    EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM secretary_proposal_scopes s JOIN ai_proposals p ON "
                                  "p.id=s.proposal_id WHERE p.analysis_run_id={} AND s.scope='{}'",
                                  run, scope())),
              2);
    EXPECT_EQ(run_row(), (Json{{"status", "completed"}, {"summary", "• 摘要"}, {"error_code", nullptr},
                               {"error_message", nullptr}}));
    EXPECT_EQ(warnings(), Json::array());
    EXPECT_EQ(f.db([&](Connection& c) {
                  return c.query_text("SELECT raw_output FROM analysis_outputs WHERE run_id=?1", run).value_or("");
              }),
              text);
    EXPECT_EQ(held_rounds(), 0);
    // The fingerprint is taken after persisting, so the baseline has to cover the state that
    // includes the new proposals.
    EXPECT_EQ(baseline(), fingerprint());
    // The helper reads the first column as a number, so here it returns the stored run id and not
    // a count.
    EXPECT_EQ(f.count(fmt::format("SELECT last_run FROM secretary_rounds WHERE scope='{}'", scope())), run);
}

TEST_F(Persist, APartlyWrongAnswerKeepsItsValidProposalsAndCountsWhatWasSaved) {
    admit();
    Json outside = task_proposal("别的课题的任务", other_work);
    // With no references of its own, only its work can place this proposal outside the round.
    outside["source_refs"] = Json::array();
    const std::string text =
        answer({task_proposal("整理数据", work), task_proposal("孤立任务", std::nullopt), outside, task_proposal("整理数据", work)});
    // Of four proposals one is saved: the second has no work, the third belongs to another work,
    // and the fourth repeats the first. The repeat adds no warning; the three warnings are one for
    // the answer as a whole and one for each of the two rejected proposals.
    EXPECT_EQ(persist(text), 1);
    EXPECT_EQ(run_proposals(), 1);
    const Json w = warnings();
    ASSERT_EQ(w.size(), 3u) << w.dump();
    // Each warning is stored by its code, with its text beside it.
    EXPECT_EQ(w[0]["code"], "analysis.answer_needs_check");
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(w[0]["text"].get<std::string>().rfind("回答已保留，以下内容需要核对：来源 task_open", 0), 0u);
    EXPECT_EQ(w[1]["code"], "analysis.proposal_kept_unchecked");
    // The index counts from 1 and is stored as text, so the second proposal is "2".
    EXPECT_EQ(w[1]["params"]["index"], "2");
    EXPECT_EQ(w[1]["text"].get<std::string>().rfind("第 2 条「孤立任务」：", 0), 0u);
    EXPECT_EQ(w[2], (Json{{"code", "analysis.proposal_beyond_round"},
                          {"params", {{"title", "别的课题的任务"}}},
                          {"text", "「别的课题的任务」涉及本轮范围之外或尚待响应的事项，保留原文供查看。"}}));
    // A completed run may still carry an error code and message. The answer had no summary, so one
    // is written from the number of saved proposals.
    EXPECT_EQ(run_row(), (Json{{"status", "completed"},
                               {"summary", "• 已生成 1 条待确认建议"},
                               {"error_code", "output_needs_review"},
                               {"error_message", "回答已保留，3 项提示待核对；可确认的建议有 1 条。请打开整理记录查看。"}}));
    EXPECT_EQ(held_rounds(), 0);
}

// Nothing readable in the answer: it is kept with its warnings, but the run fails so
// that the round is not spent and the scope is analysed again.
TEST_F(Persist, AnAnswerWithNothingReadableFailsTheRunAndSpendsNoRound) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"prose", "今天没有需要整理的事项。", 1},
        {"an error page", "<html><body><h1>502 Bad Gateway</h1></body></html>", 1},
        {"no proposal list", R"({"summary":"一切正常"})", 1},
        {"every proposal faulty", answer({task_proposal("孤立任务", std::nullopt)}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new run on the same round. This works only if the failed run before it
        // has released the round and left the scope ready.
        admit();
        const std::string before = baseline();
        // Stays empty if persisting does not throw, so the comparison below then fails as well.
        std::string error;
        try {
            persist(c.text);
        } catch (const CommandError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, unreadable_output_text);
        EXPECT_EQ(run_row(), (Json{{"status", "failed"}, {"summary", nullptr}, {"error_code", "output_unreadable"},
                                   {"error_message", std::string(unreadable_output_text)}}));
        // The raw answer must be stored although the call threw, so keeping it cannot depend on
        // the call succeeding.
        EXPECT_EQ(f.db([&](Connection& db) {
                      return db.query_text("SELECT raw_output FROM analysis_outputs WHERE run_id=?1", run).value_or("");
                  }),
                  c.text);
        const Json w = warnings();
        ASSERT_EQ(w.size(), c.warnings) << w.dump();
        EXPECT_EQ(w[0]["text"].get<std::string>().rfind("回答已保留，以下内容需要核对：", 0), 0u);
        EXPECT_EQ(run_proposals(), 0);
        EXPECT_EQ(baseline(), before);
        EXPECT_EQ(held_rounds(), 0);
    }
}

TEST_F(Persist, StaleTicketsKeepTheAnswerButWriteNoProposalAndMoveNoBaseline) {
    admit();
    const std::string before = baseline();
    // A decision of the user on the scope meanwhile.
    f.db([&](Connection& c) { c.execute("UPDATE secretary_rounds SET epoch=epoch+1 WHERE scope=?1", scope()); });
    // A stale ticket is not an error: the call returns 0 without throwing and the run ends as
    // "reused", even though the proposal would be valid in itself.
    EXPECT_EQ(persist(answer({task_proposal("整理数据", work)})), 0);
    EXPECT_EQ(run_proposals(), 0);
    EXPECT_EQ(run_row(), (Json{{"status", "reused"},
                               {"summary", "分析期间事项已变化，回答已保留供参考；当前建议未改动。"},
                               {"error_code", "output_needs_review"},
                               {"error_message", "事项已变化，已保留旧回答供查看。"}}));
    EXPECT_EQ(warnings(), Json::array({{{"code", "analysis.items_changed_during_run"},
                                        {"params", Json::object()},
                                        {"text", "分析期间事项已变化。旧回答已保留供参考，未据此覆盖当前建议。"}}}));
    EXPECT_EQ(baseline(), before);
    EXPECT_EQ(held_rounds(), 0);
}

TEST_F(Persist, ALatePersistLeavesAnEndedRunAsItWas) {
    admit();
    f.db([&](Connection& c) {
        // Ends the run before its answer arrives. The late answer must not turn the status back or
        // replace the error code.
        update_analysis_run_status(c, run, "failed", std::nullopt, RunError{"interrupted", "应用中断"}, f.clock);
    });
    const std::string text = answer({task_proposal("整理数据", work)});
    EXPECT_THROW(persist(text), CommandError);
    EXPECT_EQ(run_row()["status"], "failed");
    EXPECT_EQ(run_row()["error_code"], "interrupted");
    EXPECT_EQ(run_proposals(), 0);
    EXPECT_EQ(held_rounds(), 0);
    // The answer stays readable, and a second answer does not replace it.
    EXPECT_THROW(persist("另一个回答"), CommandError);
    EXPECT_EQ(f.db([&](Connection& c) {
                  return c.query_text("SELECT raw_output FROM analysis_outputs WHERE run_id=?1", run).value_or("");
              }),
              text);
}

TEST_F(Persist, AFailedQueueWriteFailsTheRunWithAShortMessage) {
    admit();
    f.db([&](Connection& c) {
        // A TEMP trigger belongs to the connection that created it, so it takes effect only
        // because persisting uses the same one. ABORT makes every insert into the queue fail, with
        // a message of 400 characters, longer than a run may store.
        c.execute_batch(fmt::format("CREATE TEMP TRIGGER refuse BEFORE INSERT ON ai_proposals BEGIN SELECT RAISE(ABORT, "
                                    "'{}'); END",
                                    std::string(400, 'x')));
    });
    // Caught by hand because the text of the exception is checked too; ADD_FAILURE covers the path
    // where nothing is thrown.
    try {
        persist(answer({task_proposal("整理数据", work)}));
        ADD_FAILURE() << "persisting succeeded";
    } catch (const CommandError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("回答已保留，但建议队列保存失败：", 0), 0u) << e.what();
    }
    const Json row = run_row();
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error_code"], "proposal_write_failed");
    // The limit of 300 is in characters, not bytes, which matters because the message can mix
    // Chinese with the database's own text.
    EXPECT_EQ(char_count(row["error_message"].get<std::string>()), 300u);
    EXPECT_EQ(run_proposals(), 0);
    EXPECT_EQ(warnings(), Json::array());  // the output row survives the rollback
}

TEST_F(Persist, CreatesMatchingAnExistingRecordOrAClosedProposalAreSkippedSilently) {
    // The round exists before the closed proposal, so that it is still ready for the run.
    f.db([&](Connection& c) { read_round_status(c, scope(), f.clock); });
    // The title differs from the proposed "联系统计师" only by a space and an exclamation mark, so the
    // match has to ignore spacing and punctuation.
    f.add_task(work, "联系 统计师!");
    f.db([&](Connection& c) {
        // The stored key is just "old" and the title has outer spaces, so the match rests on the
        // cleaned title. The status "deleted" shows that a proposal the user has removed is not
        // offered again.
        c.execute("INSERT INTO ai_proposals (kind, operation, work_id, dedupe_key, title, payload_json, status, "
                  "created_at, updated_at) VALUES ('task','create',?1,'old',' 旧建议 ','{}','deleted',1,1)",
                  work);
    });
    admit();
    // Zero proposals do not fail the run here: both were readable and merely skipped, so it
    // completes without warnings, unlike an answer whose proposals are all faulty.
    EXPECT_EQ(persist(answer({task_proposal("联系统计师", work), task_proposal("旧建议", work)})), 0);
    EXPECT_EQ(warnings(), Json::array());
    EXPECT_EQ(run_row()["status"], "completed");
}

}  // namespace
}  // namespace qalo
