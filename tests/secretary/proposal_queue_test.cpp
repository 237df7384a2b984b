/*
 * Drives the proposal queue by command name with JSON arguments and checks the replies, the error
 * texts and the rows left in the database. A proposal's updated_at doubles as its edit token: a
 * caller sends back the value it last saw as expectedUpdatedAt, a successful edit raises it, and
 * an outdated value is refused. Tests that make several edits therefore pass the token from one
 * reply into the next call. Proposals from the fixture start out pending with token 100 unless a
 * test sets other values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "secretary/secretary_fixture.hpp"

namespace qalo {
namespace {

using testing::keys_of;
using testing::SecretaryFixture;

// Refusal text of the draft, defer, reclassify and reject commands. It covers both an outdated
// token and a proposal that has left the pending state.
constexpr const char* stale = "proposal is stale or no longer pending";
// Delete and resolve answer an outdated token with this text instead.
constexpr const char* changed = "这条记录已变化，请刷新后操作";

class Queue : public ::testing::Test {
protected:
    // Searches the listing rather than the table, so a deleted proposal comes back as null just
    // like an unknown id. The limit of 500 keeps the default page of 50 from hiding a row.
    Json proposal(std::int64_t id) {
        for (const Json& p : f.ok("list_ai_proposals", {{"limit", 500}})) {
            if (p["id"] == id) return p;
        }
        return nullptr;
    }
    // The proposal must be listed: for a missing one the JSON value is null and get throws.
    std::int64_t token(std::int64_t id) { return proposal(id)["updated_at"].get<std::int64_t>(); }
    std::int64_t decisions(std::int64_t id) {
        return f.count("SELECT COUNT(*) FROM review_decisions WHERE proposal_id = " + std::to_string(id));
    }

    // GoogleTest builds a new Queue object for each test, so rows added in one test do not disturb
    // the exact counts expected in another.
    SecretaryFixture f;
};

TEST_F(Queue, RoundCommandsAnswerStatusesAndCompleteRounds) {
    // With both ids null there is nothing to report on, and the call must not leave a round row
    // behind.
    EXPECT_EQ(f.ok("secretary_round_status", {{"workId", nullptr}, {"proposalId", nullptr}}), Json::array());
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM secretary_rounds"), 0);
    EXPECT_EQ(f.error("secretary_round_status", {{"workId", 404}}), "not found: work");

    const std::int64_t work = f.add_work("课题");
    const Json statuses = f.ok("secretary_round_status", {{"workId", work}});
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(keys_of(statuses[0]), (std::vector<std::string>{"scope", "state", "pending", "last_run", "epoch"}));
    EXPECT_EQ(statuses[0]["state"], "ready");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM secretary_rounds"), 1);

    const std::int64_t other = f.add_work("另一");
    // This proposal touches two scopes, one from its source ref to task 3 and one from its work.
    // The reply below lists the task scope first.
    const std::int64_t filed =
        f.add_proposal({.work_id = other, .source_refs = R"([{"source_type":"task","entity_id":3}])"});
    const Json two = f.ok("secretary_round_status", {{"proposalId", filed}});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0]["scope"], "tasks:3");
    EXPECT_EQ(two[1]["scope"], "work:" + std::to_string(other));
    EXPECT_EQ(two[1]["state"], "waiting_review");
    // An unknown proposal gives an empty list, whereas the unknown work above is an error.
    EXPECT_EQ(f.ok("secretary_round_status", {{"proposalId", 999}}), Json::array());

    // A round that waits for progress is completed once; the raised epoch refuses a repeat.
    const std::string scope = "work:" + std::to_string(work);
    const Json ready = f.ok("secretary_round_status", {{"workId", work}})[0];
    // The epoch is current here, so the refusal comes from the state: a round that is ready has
    // nothing waiting to be completed.
    EXPECT_EQ(f.error("complete_secretary_round", {{"scope", scope}, {"expectedEpoch", ready["epoch"]}}),
              "项目状态已变化，请刷新后再完成本轮");
    // A pending proposal moves the round out of ready. The status is then read again so that the
    // call below sends the epoch that belongs to the new state.
    f.add_proposal({.work_id = work});
    const Json waiting = f.ok("secretary_round_status", {{"workId", work}})[0];
    EXPECT_EQ(f.ok("complete_secretary_round", {{"scope", scope}, {"expectedEpoch", waiting["epoch"]}}), nullptr);
    EXPECT_EQ(f.error("complete_secretary_round", {{"scope", scope}, {"expectedEpoch", waiting["epoch"]}}),
              "项目状态已变化，请刷新后再完成本轮");
    EXPECT_NE(f.error("complete_secretary_round", {{"expectedEpoch", 0}}).find("invalid args `scope`"),
              std::string::npos);
}

TEST_F(Queue, ListsClampTheirLimitsAndNeverShowDeletedProposals) {
    // Tokens run from 100 to 359, which gives the listing a known order and the cutoff case a
    // known count.
    for (int i = 0; i < 260; ++i) f.add_proposal({.updated_at = 100 + i});
    // With the highest updated_at of all, this row would head the first page if deleted proposals
    // were listed.
    f.add_proposal({.status = "deleted", .updated_at = 9999});
    struct Case {
        const char* command;
        Json args;
        std::size_t rows;
    };
    // A missing limit means 50 rows in one command and 200 in the other, and a limit of 0 is
    // raised to 1. The cutoff is inclusive: 100 + i reaches 300 at i = 200, which leaves the 60
    // rows up to i = 259.
    const Case cases[] = {
        {"list_ai_proposals", Json::object(), 50},
        {"list_ai_proposals", {{"limit", 0}}, 1},
        // Every pending proposal stays reachable for the review list, past 200.
        {"list_ai_proposals", {{"status", "pending"}, {"limit", 500}}, 260},
        {"list_ai_proposals", {{"status", "deleted"}}, 0},
        {"list_recent_ai_proposals", {{"cutoffCreatedAt", 0}}, 200},
        {"list_recent_ai_proposals", {{"cutoffCreatedAt", 0}, {"limit", 1000}}, 260},
        {"list_recent_ai_proposals", {{"cutoffCreatedAt", 300}}, 60},
    };
    for (const Case& c : cases) EXPECT_EQ(f.ok(c.command, c.args).size(), c.rows) << c.command << c.args.dump();

    const Json page = f.ok("list_ai_proposals", {{"limit", 2}});
    // Newest first: 359 is 100 + 259, the last pending row added.
    EXPECT_EQ(page[0]["updated_at"], 359);
    EXPECT_EQ(keys_of(page[0]),
              (std::vector<std::string>{"id", "analysis_run_id", "kind", "suggested_kind", "operation", "target_id",
                                        "work_id", "suggested_work_id", "workspace_id", "dedupe_key", "title",
                                        "payload_json", "reason", "source_refs_json", "confidence", "user_edited",
                                        "status", "created_at", "updated_at", "decided_at", "deferred_at",
                                        "applied_kind", "applied_id"}));
    // Zero is clamped, but a negative, fractional or text limit is refused as a bad argument.
    for (const Json& bad : {Json(-1), Json(1.5), Json("5")}) {
        EXPECT_NE(f.error("list_ai_proposals", {{"limit", bad}}).find("invalid args `limit`"), std::string::npos);
    }
}

TEST_F(Queue, DraftEditsAreGuardedByTheTokenAndStoredCompact) {
    const std::int64_t id = f.add_proposal({});
    const Json edited = f.ok("update_ai_proposal_draft", {{"id", id},
                                                          {"expectedUpdatedAt", 100},
                                                          {"title", "  只有空格也照存  "},
                                                          {"payload", Json::parse(R"({"title": "x", "a": [1, 2]})")}});
    // The payload was sent with spaces and with title before a; it is stored without spaces and
    // with its keys sorted.
    EXPECT_EQ(edited["payload_json"], R"({"a":[1,2],"title":"x"})");
    EXPECT_EQ(edited["title"], "  只有空格也照存  ");
    EXPECT_EQ(edited["user_edited"], true);
    EXPECT_GT(edited["updated_at"].get<std::int64_t>(), 100);
    // Token 100 was valid for the edit above and is outdated now that the edit has raised it.
    const Json again = {{"id", id}, {"expectedUpdatedAt", 100}, {"title", "t"}, {"payload", Json::object()}};
    EXPECT_EQ(f.error("update_ai_proposal_draft", again), stale);

    // The token matches this time, so the refusal is due to the status alone.
    const std::int64_t confirmed = f.add_proposal({.status = "confirmed"});
    EXPECT_EQ(f.error("update_ai_proposal_draft",
                      {{"id", confirmed}, {"expectedUpdatedAt", 100}, {"title", "t"}, {"payload", Json::object()}}),
              stale);
}

TEST_F(Queue, TokensRiseEvenWithinOneSecondAndAheadOfTheClock) {
    // This token lies far ahead of the clock, so taking the current time would move it backwards.
    // Each deferral must add one to the old value instead, giving 4000000001, 4000000002 and
    // 4000000003.
    const std::int64_t id = f.add_proposal({.updated_at = 4'000'000'000});
    std::int64_t seen = 4'000'000'000;
    for (int i = 0; i < 3; ++i) {
        const Json next = f.ok("defer_ai_proposal", {{"id", id}, {"expectedUpdatedAt", seen}});
        EXPECT_EQ(next["updated_at"], seen + 1);
        EXPECT_EQ(next["deferred_at"], seen + 1);
        seen = next["updated_at"].get<std::int64_t>();
    }
    // One less than the current token is the value from the previous round of the loop, and it
    // must no longer work.
    EXPECT_EQ(f.error("defer_ai_proposal", {{"id", id}, {"expectedUpdatedAt", seen - 1}}), stale);
}

TEST_F(Queue, ReclassificationChecksItsInputAndRefilesTheProposal) {
    const std::int64_t work = f.add_work("课题");
    const std::int64_t archived = f.add_work("旧", "archived");
    const Json task_payload = {{"title", "写摘要"}};
    struct Refusal {
        Json args;
        std::string error;
    };
    // The blank title contains U+3000, the ideographic space, so trimming has to cover more than
    // ASCII blanks. A resume_point is refused for want of a project, while a task may go without
    // one.
    const Refusal refusals[] = {
        {{{"kind", "note"}, {"title", "t"}, {"payload", task_payload}}, "invalid proposal kind"},
        {{{"kind", "task"}, {"title", " \u3000 "}, {"payload", task_payload}},
         "proposal title is required"},
        {{{"kind", "resume_point"}, {"title", "t"}, {"payload", Json{{"current_state", "a"}, {"next_step", "b"}}}},
         "请先选择要归入的长期项目"},
        {{{"kind", "task"}, {"workId", 404}, {"title", "t"}, {"payload", task_payload}},
         "所选项目已不存在，请重新选择项目或设为独立事项"},
        {{{"kind", "task"}, {"workId", archived}, {"title", "t"}, {"payload", task_payload}},
         "所选项目已归档，请选择其他项目或先恢复项目"},
    };
    const std::int64_t id = f.add_proposal({.kind = "task", .operation = "update", .target_id = 5});
    // All rows share one proposal and send token 100. If a refused call raised the token, the rows
    // after it would fail with the stale text instead of their own.
    for (const Refusal& r : refusals) {
        Json args = r.args;
        args["id"] = id;
        args["expectedUpdatedAt"] = 100;
        EXPECT_EQ(f.error("update_ai_proposal_classification", args), r.error) << args.dump();
    }
    EXPECT_EQ(token(id), 100);

    // Same kind keeps the update and its target; another kind makes it a create.
    f.insert("INSERT INTO secretary_proposal_scopes VALUES (?1, 'loose')", {id});
    // Set by SQL so that updated_at stays 100 and the next call can still send that token.
    // Reclassifying must clear the deferral.
    f.insert("UPDATE ai_proposals SET deferred_at = 50 WHERE id = ?1", {id});
    Json same = f.ok("update_ai_proposal_classification", {{"id", id},
                                                            {"expectedUpdatedAt", 100},
                                                            {"kind", "task"},
                                                            {"workId", work},
                                                            {"title", "  新标题 "},
                                                            {"payload", task_payload}});
    EXPECT_EQ(same["operation"], "update");
    EXPECT_EQ(same["target_id"], 5);
    EXPECT_EQ(same["work_id"], work);
    EXPECT_EQ(same["title"], "新标题");
    EXPECT_TRUE(same["deferred_at"].is_null());
    EXPECT_EQ(same["suggested_kind"], "task");
    // Refiling drops the scope row stored for the proposal, since it now belongs to the chosen
    // work.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM secretary_proposal_scopes WHERE proposal_id = " + std::to_string(id)), 0);

    const Json moved = f.ok("update_ai_proposal_classification", {{"id", id},
                                                                  {"expectedUpdatedAt", same["updated_at"]},
                                                                  {"kind", "inbox"},
                                                                  {"workId", work},
                                                                  {"title", "t"},
                                                                  {"payload", Json{{"content", "记下"}}}});
    EXPECT_EQ(moved["operation"], "create");
    EXPECT_TRUE(moved["target_id"].is_null());
    // A work was sent, but an inbox entry does not keep one.
    EXPECT_TRUE(moved["work_id"].is_null());
    EXPECT_EQ(f.error("update_ai_proposal_classification", {{"id", id},
                                                             {"expectedUpdatedAt", same["updated_at"]},
                                                             {"kind", "task"},
                                                             {"title", "t"},
                                                             {"payload", task_payload}}),
              stale);
}

TEST_F(Queue, DeferralNotesAreTrimmedBoundedAndRecorded) {
    struct Case {
        Json note;
        std::optional<std::string> error;
        std::int64_t decisions;
    };
    // A blank note counts as no note: the deferral goes through and no decision is recorded. The
    // limit of 2000 is inclusive, so 2001 is the first length refused.
    const Case cases[] = {
        {nullptr, std::nullopt, 0},
        {"   \u3000", std::nullopt, 0},
        {std::string(2000, 'x'), std::nullopt, 1},
        {std::string(2001, 'x'), "补充意见请控制在 2000 字以内", 0},
        {"  稍后再看  ", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        const std::int64_t id = f.add_proposal({});
        Json args = {{"id", id}, {"expectedUpdatedAt", 100}};
        // A null note leaves the argument out altogether, which is the ordinary deferral without a
        // comment.
        if (!c.note.is_null()) args["correctionNote"] = c.note;
        if (c.error) {
            EXPECT_EQ(f.error("defer_ai_proposal", args), *c.error);
            // A refused note must leave the proposal untouched: the token stays at 100 and, as
            // checked below, no decision is written.
            EXPECT_EQ(token(id), 100);
        } else {
            EXPECT_FALSE(f.ok("defer_ai_proposal", args)["deferred_at"].is_null());
        }
        EXPECT_EQ(decisions(id), c.decisions) << c.note.dump().substr(0, 20);
    }
    // The stored note has lost the blanks around it, and a deferral is recorded under its own
    // reason code.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM review_decisions WHERE note = '稍后再看' AND reason_code = 'not_now'"), 1);
    // Deferring an unknown id gives the stale text, while rejecting one reports that it was not
    // found.
    EXPECT_EQ(f.error("defer_ai_proposal", {{"id", 999}, {"expectedUpdatedAt", 1}}), stale);
}

TEST_F(Queue, RestoringNeedsADeferredPendingProposal) {
    const std::int64_t id = f.add_proposal({});
    const char* refused = "建议已变化或已处理，请刷新后再查看";
    // The token is right, but the proposal has not been deferred, so there is nothing to restore.
    EXPECT_EQ(f.error("restore_deferred_proposal", {{"id", id}, {"expectedUpdatedAt", 100}}), refused);
    const Json deferred = f.ok("defer_ai_proposal", {{"id", id}, {"expectedUpdatedAt", 100}});
    // Editing the draft keeps the deferral.
    const Json edited = f.ok("update_ai_proposal_draft", {{"id", id},
                                                          {"expectedUpdatedAt", deferred["updated_at"]},
                                                          {"title", "t"},
                                                          {"payload", Json::object()}});
    EXPECT_FALSE(edited["deferred_at"].is_null());
    // Still deferred, yet the edit has raised the token, so the value from the deferral is
    // refused. The restore below succeeds with the token from the edit.
    EXPECT_EQ(f.error("restore_deferred_proposal", {{"id", id}, {"expectedUpdatedAt", deferred["updated_at"]}}),
              refused);
    const Json restored = f.ok("restore_deferred_proposal", {{"id", id}, {"expectedUpdatedAt", edited["updated_at"]}});
    EXPECT_TRUE(restored["deferred_at"].is_null());
    EXPECT_GT(restored["updated_at"], edited["updated_at"]);
}

TEST_F(Queue, RejectionRecordsItsReasonNoteAndEvent) {
    struct Case {
        Json reason;
        Json note;
        std::string code;
        std::string stored_note;
    };
    // Known reasons are matched with regard to case. Any other text is filed as unspecified and
    // kept as the note, as with Duplicate; when a note is given too, the note wins and 看不懂 is not
    // stored.
    const Case cases[] = {
        {nullptr, nullptr, "unspecified", ""},
        {"duplicate", nullptr, "duplicate", ""},
        {"wrong_category", " 不是任务 ", "wrong_category", "不是任务"},
        {"Duplicate", nullptr, "unspecified", "Duplicate"},
        {"看不懂", "改成等待", "unspecified", "改成等待"},
    };
    for (const Case& c : cases) {
        const std::int64_t id = f.add_proposal({.updated_at = 100});
        Json args = {{"id", id}, {"expectedUpdatedAt", 100}, {"reason", c.reason}, {"correctionNote", c.note}};
        EXPECT_EQ(f.ok("reject_ai_proposal", args), nullptr);
        // The command answers null, so its effects are read straight from the tables: one
        // decision, the new status and one activity event.
        f.db([&](Connection& conn) {
            Statement s = conn.query("SELECT reason_code, note FROM review_decisions WHERE proposal_id = ?1", id);
            // A failed ASSERT returns from this lambda only, not from the test; it keeps the
            // column reads below from running without a row.
            ASSERT_TRUE(s.step());
            EXPECT_EQ(s.get_text(0), c.code);
            EXPECT_EQ(s.get_text(1), c.stored_note);
            EXPECT_EQ(conn.query_text("SELECT status FROM ai_proposals WHERE id = ?1", id), "rejected");
            EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM activity_events WHERE event_type = 'ai.proposal.rejected' "
                                     "AND entity_type = 'proposal' AND entity_id = ?1 AND display_text = 'AI proposal "
                                     "rejected'",
                                     id),
                      1);
        });
        // Sending the same rejection twice must fail, so a repeated call cannot record a second
        // decision.
        EXPECT_EQ(f.error("reject_ai_proposal", args), stale);
    }
    EXPECT_EQ(f.error("reject_ai_proposal", {{"id", 999}, {"expectedUpdatedAt", 1}}), "not found: proposal");
    const std::int64_t fresh = f.add_proposal({});
    EXPECT_EQ(f.error("reject_ai_proposal",
                      {{"id", fresh}, {"expectedUpdatedAt", 100}, {"correctionNote", std::string(2001, 'y')}}),
              "补充意见请控制在 2000 字以内");
    // The note is checked before anything is written, so an overlong one leaves no decision.
    EXPECT_EQ(decisions(fresh), 0);
}

TEST_F(Queue, DeletionAndResolvingCheckTokenStatusAndOutcome) {
    const std::int64_t rejected = f.add_proposal({.status = "rejected"});
    EXPECT_EQ(f.ok("delete_ai_proposal", {{"id", rejected}, {"expectedUpdatedAt", 100}}), nullptr);
    EXPECT_TRUE(proposal(rejected).is_null());
    // The changed text, not the not found text given for id 999, shows that the row is still known
    // after its deletion.
    EXPECT_EQ(f.error("delete_ai_proposal", {{"id", rejected}, {"expectedUpdatedAt", 101}}), changed);
    EXPECT_EQ(f.error("delete_ai_proposal", {{"id", 999}, {"expectedUpdatedAt", 1}}), "not found: 建议记录");

    const std::int64_t pending = f.add_proposal({});
    EXPECT_EQ(f.error("resolve_ai_proposal", {{"id", pending}, {"expectedUpdatedAt", 100}}),
              "请先采纳建议，再标记已解决");
    // Both the token and the status are wrong here, and the answer names the token, so that check
    // comes first.
    EXPECT_EQ(f.error("resolve_ai_proposal", {{"id", pending}, {"expectedUpdatedAt", 7}}), changed);

    const std::int64_t task = f.add_task(std::nullopt, "生成的任务");
    // Clearing completed_at first makes sure that the value found later was set by resolving the
    // proposal.
    f.insert("UPDATE tasks SET completed_at = NULL WHERE id = ?1", {task});
    const std::int64_t confirmed = f.add_outcome_proposal("task", task);
    // Resolving reaches past the proposal: the task it produced is marked done and gets a
    // completion time. The outcome proposal carries token 10, not 100.
    const Json resolved = f.ok("resolve_ai_proposal", {{"id", confirmed}, {"expectedUpdatedAt", 10}});
    EXPECT_EQ(resolved["status"], "resolved");
    EXPECT_EQ(resolved["applied_kind"], "task");
    EXPECT_EQ(resolved["applied_id"], task);
    f.db([&](Connection& c) {
        EXPECT_EQ(c.query_text("SELECT status FROM tasks WHERE id = ?1", task), "done");
        EXPECT_TRUE(c.query_int("SELECT completed_at FROM tasks WHERE id = ?1", task).has_value());
    });

    const std::int64_t work_proposal = f.add_proposal({.kind = "work", .status = "confirmed"});
    EXPECT_EQ(f.ok("resolve_ai_proposal", {{"id", work_proposal}, {"expectedUpdatedAt", 100}})["status"], "resolved");
}

TEST_F(Queue, TheCurrentRecordIsShownOnlyForUpdateProposals) {
    const std::int64_t task = f.add_task(std::nullopt, "现有任务");
    const std::int64_t update = f.add_proposal({.kind = "task", .operation = "update", .target_id = task});
    const Json current = f.ok("get_proposal_current_record", {{"id", update}});
    EXPECT_EQ(current["record"]["title"], "现有任务");
    // This token is a 64-character string describing the target record, separate from the
    // proposal's own updated_at.
    EXPECT_EQ(current["token"].get<std::string>().size(), 64u);
    // Changing the title directly, without touching the proposal, must still give a different
    // token, so a caller can tell that the target has moved on.
    f.insert("UPDATE tasks SET title = '改了' WHERE id = ?1", {task});
    EXPECT_NE(f.ok("get_proposal_current_record", {{"id", update}})["token"], current["token"]);

    // A target alone is not enough; without the update operation the answer is null.
    EXPECT_EQ(f.ok("get_proposal_current_record", {{"id", f.add_proposal({.target_id = task})}}), nullptr);
    f.insert("DELETE FROM tasks WHERE id = ?1", {task});
    // A target that has since been removed gives null, while an unknown proposal is an error.
    EXPECT_EQ(f.ok("get_proposal_current_record", {{"id", update}}), nullptr);
    EXPECT_EQ(f.error("get_proposal_current_record", {{"id", 999}}), "not found: proposal");
}

TEST(QueueWithoutDatabase, EveryCommandReportsTheMissingDatabase) {
    // The false argument sets up the commands without a database. invoke hands back the whole
    // reply, so the error field can be read from it directly.
    testing::CommandFixture f(false);
    for (const char* command : {"list_ai_proposals", "list_latest_analysis_proposals", "secretary_round_status"}) {
        EXPECT_EQ(f.invoke(command)["error"], "数据库未初始化") << command;
    }
}

}  // namespace
}  // namespace qalo
