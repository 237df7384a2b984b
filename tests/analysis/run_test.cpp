/*
 * Drives analysis runs through the application's commands and checks what each run leaves in the
 * database, while a scripted vendor answers for the model. A test seeds works, tasks or folders,
 * scripts the next reply, starts a command directly or as a background job, then reads the run
 * row, the proposals, the round status and the number of requests the vendor received. That
 * request count separates a run that asked the model from one that ended as reused. Steps inside a
 * test depend on their order: a run that gets a usable answer leaves its scope waiting until the
 * round is completed, and later steps build on earlier runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "analysis/analysis_fixture.hpp"
#include "analysis/run.hpp"
#include "db/connection.hpp"
#include "platform/credentials.hpp"
#include "storage/paths.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_model.hpp"
#include "support/fake_vendor.hpp"
#include "support/temp_dir.hpp"
#include "util/command_error.hpp"
#include "util/time.hpp"

// The analysis runs end to end: the real dispatcher and job runner, the model on the
// fake vendor.
namespace qalo {
namespace {

using test::FakeReply;

// The answer is JSON text carried inside the vendor's completion body, so it is dumped to a string
// first and wrapped second. Tests of unreadable answers skip this helper and wrap their HTML
// directly.
std::string chat(const Json& answer) {
    return testing::chat_completion_body(answer.dump());
}

// The target is null because a create has no existing row to point at. The title is given twice,
// on the proposal and inside its payload.
Json task_proposal(std::int64_t work, const std::string& title) {
    return Json{{"kind", "task"},      {"operation", "create"},
                {"target_id", nullptr}, {"work_id", work},
                {"workspace_id", nullptr}, {"title", title},
                {"payload", {{"title", title}, {"priority", "normal"}}},
                {"reason", "项目需要推进"}, {"source_refs", Json::array()},
                {"confidence", 0.7}};
}

// Callers pass a braced list for a one-element array but Json::array() for no proposals, since
// empty braces would give null rather than an empty list.
Json answer_with(Json proposals) { return Json{{"summary", "• 进展"}, {"proposals", std::move(proposals)}}; }

struct RunFixture : testing::AnalysisFixture {
    // The body runs after the vendor member is constructed, so the vendor exists by the time both
    // task kinds are routed to it. With with_key false the routes are there but a global run ends
    // with missing_api_key before any request is sent.
    explicit RunFixture(bool with_key = true) {
        env.env.set("QALO_ISOLATED_TEST", "1");
        testing::route_to_fake_vendor(*this, vendor, {"global_analysis", "work_draft"}, with_key);
    }

    // Gives back the whole envelope, with either `ok` or `error` in it, where ok() gives just the
    // value; tests use it when the id must be checked before it is read.
    Json run(const std::string& cmd, Json args = Json::object()) { return invoke(cmd, std::move(args)); }

    // Reads the run through the listing command rather than the table, so the status is the one a
    // user would see. 200 is the largest page the command gives; an id that is not on it yields
    // null.
    Json run_row(std::int64_t id) {
        for (const Json& row : ok("list_analysis_runs", {{"limit", 200}})) {
            if (row["id"] == id) return row;
        }
        return nullptr;
    }

    Json stats() { return ok("get_ai_efficiency_stats"); }

    // Started as the front end starts it, as a background job, and waited for.
    Json job(const std::string& command, Json args) {
        const Json started = ok("start_ai_job", {{"request", {{"command", command}, {"args", std::move(args)}}}});
        Json job;
        // Any status other than running ends the wait, so a failed job is returned like a
        // completed one and the caller has to check which it got. After 30 seconds the expectation
        // fails and the last polled state is returned.
        EXPECT_TRUE(testing::eventually([&] {
            job = ok("get_ai_job", {{"id", started["id"]}});
            return job["status"] != "running";
        }, std::chrono::seconds(30)));
        return job;
    }

    // Requests add up over the whole test and scripting a new reply does not reset them, so the
    // expected counts are running totals. Some tests ask again without a new script and rely on
    // the earlier answer being given once more.
    test::FakeVendor vendor;
};

// Follows one scripted proposal through the run row, the pending list and the raw output, then
// looks at the request that produced it.
TEST(AnalysisRun, AGlobalRunStoresTheAnswerAndItsProposals) {
    RunFixture f;
    const std::int64_t work = f.add_work("真实世界研究");
    f.add_task(work, "整理入组数据");
    // Scripted before the command, because a direct run calls the vendor and finishes before
    // invoke returns.
    f.vendor.script({{200, chat(answer_with({task_proposal(work, "联系李医生确认入组标准")}))}});

    const Json reply = f.run("run_analysis_now");
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    const std::int64_t id = reply["ok"].get<std::int64_t>();
    const Json row = f.run_row(id);
    EXPECT_EQ(row["status"], "completed");
    // No trigger was passed, so this also pins manual as the default.
    EXPECT_EQ(row["trigger"], "manual");
    EXPECT_TRUE(row["provider_model_id"].is_number_integer());
    // A SHA-256 digest is 32 bytes, written as 64 hex digits.
    EXPECT_EQ(row["snapshot_hash"].get<std::string>().size(), 64u);

    const Json proposals = f.ok("list_ai_proposals", {{"status", "pending"}});
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0]["title"], "联系李医生确认入组标准");
    EXPECT_EQ(proposals[0]["analysis_run_id"], id);
    const Json output = f.ok("get_analysis_output", {{"runId", id}});
    EXPECT_EQ(output["status"], "completed");
    EXPECT_NE(output["raw_output"].get<std::string>().find("联系李医生"), std::string::npos);

    // One request: the rules as the system prompt, the compact evidence as the only message.
    ASSERT_EQ(f.vendor.requests().size(), 1u);
    const Json body = Json::parse(f.vendor.requests()[0].body);
    const std::string system = body["messages"][0]["content"];
    EXPECT_NE(system.find("# Qalo secretary action specification — v8"), std::string::npos);
    // The rule about a focused inbox item has no place in a global run, which has none in focus.
    EXPECT_EQ(system.find("focused_inbox and relevant"), std::string::npos);
    const std::string evidence = body["messages"][1]["content"];
    // Looks for `:null` rather than `null`: the compact form drops null members of objects but
    // keeps nulls inside arrays, where they hold a position.
    EXPECT_EQ(evidence.find(":null"), std::string::npos);
    EXPECT_NE(evidence.find("整理入组数据"), std::string::npos);

    // The compact form saved characters against the full snapshot; the print is kept.
    const Json stats = f.stats();
    EXPECT_EQ(stats["reused_checks"], 0);
    EXPECT_GT(stats["input_chars_saved"].get<std::int64_t>(), 0);
    EXPECT_TRUE(stats["last_checked_at"].is_number_integer());
    // count() returns the integer the query yields, which here is a run id and not a number of
    // rows. The state must point at the run whose answer can be reused.
    EXPECT_EQ(f.count("SELECT run_id FROM ai_efficiency_state"), id);

    // Its scope now waits for the user: a second run calls no model.
    const Json again = f.run("run_analysis_now");
    // Even the default manual trigger asks nothing while the scope is waiting. The id answered
    // here is that of the new reused row, unlike the case after a completed round in the next
    // test, where the earlier run's id comes back.
    EXPECT_EQ(f.run_row(again["ok"].get<std::int64_t>())["status"], "reused");
    EXPECT_EQ(f.vendor.requests().size(), 1u);
}

// The user's own sequence: a run that found nothing, the user completes the round, a
// scheduled run, complete again, another scheduled run. Nothing the scope holds
// changed, so the model is asked once in all and the task centre says so.
TEST(AnalysisRun, AnUnchangedScopeCompletedByTheUserIsReusedNotAnalysedAgain) {
    RunFixture f;
    const std::int64_t work = f.add_work("真实世界研究");
    f.add_task(work, "整理入组数据");
    // An answer without proposals leaves the round in waiting_progress, the state that complete()
    // below insists on.
    f.vendor.script({{200, chat(answer_with(Json::array()))}});
    const std::string scope = fmt::format("work:{}", work);
    // The lambda returns the element by value, so nothing refers into the temporary reply after
    // the call.
    const auto round = [&] { return f.ok("secretary_round_status", {{"workId", work}})[0]; };
    // Moves the round from waiting_progress to ready, passing back the epoch it has just read
    // instead of assuming one. An ASSERT inside a lambda leaves only the lambda, so a wrong state
    // is reported but the test carries on.
    const auto complete = [&] {
        const Json status = round();
        ASSERT_EQ(status["state"], "waiting_progress") << status.dump();
        f.ok("complete_secretary_round", {{"scope", scope}, {"expectedEpoch", status["epoch"]}});
        EXPECT_EQ(round()["state"], "ready");
    };

    const Json manual_job = f.job("run_analysis_now", {{"trigger", "manual"}});
    ASSERT_EQ(manual_job["status"], "completed") << manual_job.dump();
    const std::int64_t manual = manual_job["result"].get<std::int64_t>();
    ASSERT_EQ(f.run_row(manual)["status"], "completed");
    // Kept so that the reused runs below can be shown to add nothing to the saved characters.
    const std::int64_t saved = f.stats()["input_chars_saved"].get<std::int64_t>();

    complete();
    // The job's result is the run made for it, which carries the reuse notice.
    const Json interval_job = f.job("run_analysis_now", {{"trigger", "interval"}});
    ASSERT_EQ(interval_job["status"], "completed") << interval_job.dump();
    const Json interval = f.run_row(interval_job["result"].get<std::int64_t>());
    EXPECT_EQ(interval["status"], "reused");
    EXPECT_EQ(interval["summary"], "已核查，无新变化；沿用已有建议");
    EXPECT_EQ(interval_job["error"], nullptr);
    EXPECT_EQ(f.vendor.requests().size(), 1u);

    complete();
    // The command itself answers the run whose answer stands.
    const Json daily = f.run("run_analysis_now", {{"trigger", "daily"}});
    EXPECT_EQ(daily["ok"], manual);
    // The command answered the earlier run's id, so the row made for this check has to be found as
    // the newest in the listing.
    EXPECT_EQ(f.ok("list_analysis_runs", {{"limit", 1}})[0]["status"], "reused");
    EXPECT_EQ(f.vendor.requests().size(), 1u);
    const Json stats = f.stats();
    // The interval run and the daily run, one each; the first manual run asked the model and is
    // not counted.
    EXPECT_EQ(stats["reused_checks"], 2);
    EXPECT_EQ(stats["input_chars_saved"], saved);  // only the run that called the model counted
    // A reused run puts the round back to waiting, which is why complete() is called again before
    // each of the next runs. Without it they would be reused for the waiting scope, and the
    // request counts would prove nothing about trigger or evidence.
    EXPECT_EQ(round()["state"], "waiting_progress");

    // A manual run always asks the model; changed evidence changes the print.
    complete();
    f.run("run_analysis_now", {{"trigger", "manual"}});
    EXPECT_EQ(f.vendor.requests().size(), 2u);
    complete();
    // Moves each task's due time to half an hour from now. An interval run over unchanged evidence
    // was reused above, so the third request can be put down to this edit.
    f.db([&](Connection& c) { c.execute("UPDATE tasks SET due_at=?1", unix_now() + 1800); });
    f.run("run_analysis_now", {{"trigger", "interval"}});
    EXPECT_EQ(f.vendor.requests().size(), 3u);
}

// A vendor glitch answered as success costs no round: the run fails with the answer
// kept, and its retry asks the model again.
TEST(AnalysisRun, AnUnreadableAnswerFailsTheRunAndItsRetrySucceeds) {
    RunFixture f;
    const std::int64_t work = f.add_work("真实世界研究");
    f.add_task(work, "整理入组数据");
    const std::string page = "<html><body><h1>维护中</h1></body></html>";
    // Status 200 matters: the request itself succeeds, so the failure can come only from reading
    // the answer.
    f.vendor.script({{200, testing::chat_completion_body(page)}});

    const Json failed_job = f.job("run_analysis_now", {{"trigger", "manual"}});
    EXPECT_EQ(failed_job["status"], "failed");
    // The failed run is found as the newest row, since this job ended in an error and not in a run
    // id.
    const Json failed = f.ok("list_analysis_runs", {{"limit", 1}})[0];
    const std::int64_t failed_id = failed["id"].get<std::int64_t>();
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["error_code"], "output_unreadable");
    // The job's error is the stored message behind a prefix naming the run, so the two texts must
    // stay in step.
    EXPECT_EQ(failed_job["error"],
              fmt::format("分析运行 #{} 失败：{}", failed_id, failed["error_message"].get<std::string>()));
    const Json output = f.ok("get_analysis_output", {{"runId", failed_id}});
    EXPECT_EQ(output["raw_output"], page);
    // The warnings are JSON text held in a string, so they are parsed before being counted.
    EXPECT_EQ(Json::parse(output["warnings_json"].get<std::string>()).size(), 1u) << output.dump();
    // The failure released the round instead of leaving it waiting; otherwise the retry would find
    // a scope it may not analyse.
    EXPECT_EQ(f.ok("secretary_round_status", {{"workId", work}})[0]["state"], "ready");
    // The state row is there but without a fingerprint, so a later run has no print to match and
    // cannot take this failure for a usable answer.
    EXPECT_EQ(f.count("SELECT count(*) FROM ai_efficiency_state WHERE fingerprint IS NULL"), 1);

    f.vendor.script({{200, chat(answer_with({task_proposal(work, "联系李医生确认入组标准")}))}});
    const Json retried = f.job("retry_analysis_run", {{"runId", failed_id}});
    ASSERT_EQ(retried["status"], "completed") << retried.dump();
    const Json fresh = f.run_row(retried["result"].get<std::int64_t>());
    EXPECT_EQ(fresh["trigger"], "retry");
    EXPECT_EQ(fresh["status"], "completed");
    EXPECT_EQ(fresh["error_code"], nullptr);
    // One request for the HTML page and one for the retry.
    EXPECT_EQ(f.vendor.requests().size(), 2u);
    EXPECT_EQ(f.ok("list_ai_proposals", {{"status", "pending"}}).size(), 1u);
}

// A vendor that keeps answering prose is not paid at every scheduled run: the schedule
// waits for new input or a day; a manual run always asks.
TEST(AnalysisRun, TheScheduleDoesNotAskAgainAfterAnUnreadableAnswer) {
    RunFixture f;
    const std::int64_t work = f.add_work("真实世界研究");
    f.add_task(work, "整理入组数据");
    f.vendor.script({{200, testing::chat_completion_body("<html>维护中</html>")}});
    // Read afresh at each call, so every check sees the total so far.
    const auto asked = [&] { return f.vendor.requests().size(); };
    const auto last_run = [&] { return f.ok("list_analysis_runs", {{"limit", 1}})[0]; };

    EXPECT_EQ(f.job("run_analysis_now", {{"trigger", "interval"}})["status"], "failed");
    EXPECT_EQ(last_run()["error_code"], "output_unreadable");
    ASSERT_EQ(asked(), 1u);

    // Both scheduled triggers must hold back, since the failure has only just happened and no
    // input has changed since.
    for (const char* trigger : {"interval", "daily"}) {
        f.run("run_analysis_now", {{"trigger", trigger}});
        const Json skipped = last_run();
        EXPECT_EQ(skipped["status"], "reused") << trigger;
        EXPECT_EQ(skipped["summary"], "上次的回答无法读取，此后资料没有变化；本次定时分析未调用模型，手动分析会重新询问。");
        EXPECT_EQ(asked(), 1u) << trigger;
    }
    // Reuse of a readable answer puts the round in waiting_progress. Here there was no answer to
    // act on, so the round stays ready although the newest row says reused.
    EXPECT_EQ(f.ok("secretary_round_status", {{"workId", work}})[0]["state"], "ready");

    // The script still serves the HTML page, so this run asks the model and gets another
    // unreadable answer.
    f.run("run_analysis_now", {{"trigger", "manual"}});
    EXPECT_EQ(asked(), 2u);
    f.db([&](Connection& c) { c.execute("UPDATE tasks SET due_at=?1", unix_now() + 1800); });
    f.run("run_analysis_now", {{"trigger", "interval"}});
    EXPECT_EQ(asked(), 3u) << "changed input asks again";
    // The request just made failed over the changed input, so that input is now the one to compare
    // with and the schedule holds back again.
    f.run("run_analysis_now", {{"trigger", "interval"}});
    EXPECT_EQ(asked(), 3u);

    // One second more than a day of 86400 seconds, taken off the finish times so that the test
    // need not wait. All rows are moved because the schedule judges by an earlier failed run.
    f.db([&](Connection& c) { c.execute("UPDATE analysis_runs SET finished_at=finished_at-86401"); });
    f.vendor.script({{200, chat(answer_with(Json::array()))}});
    f.run("run_analysis_now", {{"trigger", "interval"}});
    EXPECT_EQ(asked(), 4u) << "a day later the schedule asks again";
    EXPECT_EQ(last_run()["status"], "completed");
}

// A credential store whose every read is refused, as a locked keyring refuses it.
class RefusingStore : public CredentialStore {
public:
    // Throws where a missing key would be an empty optional, so the run has to tell a refused read
    // (credential_failed) from an absent key (missing_api_key).
    std::optional<std::string> read(std::string_view, std::string_view) override {
        throw CredentialError("密钥环已锁定");
    }
    // Writes and removals do nothing; the refusal under test lies in reading.
    void write(std::string_view, std::string_view, std::string_view) override {}
    void remove(std::string_view, std::string_view) override {}
};

// A statement on `table` that the database refuses, as a full disk refuses it.
void refuse_inserts(RunFixture& f, const std::string& table) {
    f.db([&](Connection& c) {
        // RAISE(ABORT) makes SQLite undo the inserting statement and report an error, so the run
        // meets the failure in its own write path. The table name is formatted in because an
        // identifier cannot be bound as a parameter; it also makes the trigger's name distinct per
        // table.
        c.execute(fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON {0} BEGIN SELECT RAISE(ABORT,'磁盘已满'); END",
                              table));
    });
}

// Each step that fails ends the run with its code and the templated text, and frees
// its rounds so the scopes are ready at once.
TEST(AnalysisRun, EachFailingStepEndsTheRunWithItsCode) {
    // One failing step: how to bring it about, then the code and the opening words it must leave.
    // message_start is compared as a prefix because the rest of a message can vary, and an empty
    // one matches any message.
    struct Case {
        const char* name;
        bool with_key;
        std::function<void(RunFixture&)> arrange;
        const char* code;
        const char* message_start;
        bool refusing_store = false;
    };
    // The table name is captured by value, because the returned function is stored in the case
    // list and runs long after this call has ended.
    const auto refused_in = [](std::string table) { return [table](RunFixture& f) { refuse_inserts(f, table); }; };
    const std::vector<Case> cases = {
        {"route", true, [](RunFixture& f) { f.ok("save_ai_task_route", {{"taskKind", "global_analysis"},
                                                                          {"providerModelId", nullptr}}); },
         "route_unavailable", "未配置任务路由: global_analysis"},
        {"key", false, [](RunFixture&) {}, "missing_api_key", "全局分析模型未配置 API Key"},
        {"credential store", true, [](RunFixture&) {}, "credential_failed", "凭据存储错误: 密钥环已锁定", true},
        {"provider", true, [](RunFixture& f) { f.vendor.script({{400, R"({"error":{"message":"bad model"}})"}}); },
         "provider_failed", "API 错误"},
        {"folder inventory", true, refused_in("workspace_file_state"), "scan_failed",
         "目录扫描失败，请检查目录是否可访问"},
        {"document index", true, refused_in("document_index"), "scan_failed", "目录文档索引失败，请重试"},
        {"digests", true, refused_in("cognition_entries"), "scan_failed", "项目认知入口更新失败，请检查应用存储路径"},
        {"persist", true,
         [](RunFixture& f) {
             // The cases are built before any work exists, so the proposal names work 1 by number;
             // the assertion on add_work in the loop holds that assumption.
             f.vendor.script({{200, chat(answer_with({task_proposal(1, "联系李医生")}))}});
             // The vendor answers properly here, so the run gets as far as storing proposals
             // before it is refused.
             refuse_inserts(f, "ai_proposals");
         },
         "proposal_write_failed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so a trigger or changed route cannot reach the next one and
        // the newest run row is the case's own.
        RunFixture f(c.with_key);
        const std::int64_t work = f.add_work("真实世界研究");
        ASSERT_EQ(work, 1);
        // A folder with one document, for the scan to read.
        testing::TempDir folder;
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the scan reads the folder.
        std::ofstream(folder / "计划.md") << "# 入组计划";
        const std::int64_t workspace = f.add_workspace("资料");
        f.db([&](Connection& db) {
            db.execute("UPDATE workspaces SET root_path=?1 WHERE id=?2", folder.path().string(), workspace);
        });
        // Arranged after the seeding, so the refusal meets the run and not the setup.
        c.arrange(f);
        std::string error;
        // The command does not take a store as an argument, so this case calls the run function
        // directly and hands it the refusing one. If nothing is thrown, error stays empty and the
        // prefix check below fails.
        if (c.refusing_store) {
            RefusingStore store;
            try {
                run_global_analysis(f.state.db, store, "manual", std::nullopt);
            } catch (const CommandError& e) {
                error = e.what();
            }
        } else {
            error = f.error("run_analysis_now");
        }
        const Json row = f.ok("list_analysis_runs", {{"limit", 1}})[0];
        EXPECT_EQ(row["status"], "failed");
        EXPECT_EQ(row["error_code"], c.code);
        // rfind with position 0 can match only at the start, so it works as a starts-with test.
        EXPECT_EQ(row["error_message"].get<std::string>().rfind(c.message_start, 0), 0u) << row.dump();
        // The caller sees the same message as the row, behind the run's number.
        EXPECT_EQ(error.rfind(fmt::format("分析运行 #{} 失败：{}", row["id"].get<std::int64_t>(), c.message_start), 0), 0u)
            << error;
        // A round still naming an active run would keep its scope from being analysed again.
        EXPECT_EQ(f.count("SELECT count(*) FROM secretary_rounds WHERE active_run IS NOT NULL"), 0);
    }
}

TEST(AnalysisRun, AFocusedItemGoneAfterTheRunStartedFailsTheSnapshot) {
    RunFixture f;
    const std::int64_t inbox = f.add_inbox("李医生下周回复资料");
    // Gone the moment the run is admitted to its round.
    f.db([&](Connection& c) {
        // The command has found the item by the time a round's active_run is set, so the deletion
        // falls between that check and the snapshot that reads the item. The trigger also fires
        // when active_run is changed again, and then deletes nothing.
        c.execute(fmt::format("CREATE TRIGGER vanish AFTER UPDATE OF active_run ON secretary_rounds BEGIN "
                              "DELETE FROM inbox_items WHERE id={}; END",
                              inbox));
    });
    const Json started = f.ok("start_ai_job", {{"request", {{"command", "organize_inbox_item"},
                                                            {"args", {{"inboxId", inbox}}}}}});
    Json job;
    ASSERT_TRUE(testing::eventually([&] {
        job = f.ok("get_ai_job", {{"id", started["id"]}});
        return job["status"] != "running";
    }));
    const Json row = f.ok("list_analysis_runs", {{"limit", 1}})[0];
    EXPECT_EQ(row["trigger"], "inbox_capture");
    EXPECT_EQ(row["error_code"], "snapshot_failed");
    EXPECT_EQ(row["error_message"], "not found: inbox");
    // The job carries the cause too, not just the run row.
    EXPECT_NE(job["error"].get<std::string>().find("not found: inbox"), std::string::npos);
    // An item that is already gone creates no run.
    EXPECT_EQ(f.error("retry_analysis_run", {{"runId", row["id"]}}),
              "原收件箱记录已不存在，请从当前事项重新整理");
}

TEST(AnalysisRun, ARetryStartsANewRunOverTheFailedScope) {
    // Without a key the first run fails before it reaches the vendor, which is why the whole test
    // ends with a single request.
    RunFixture f(false);
    const std::int64_t work = f.add_work("真实世界研究");
    f.add_task(work, "整理入组数据");
    // The text is ignored here; the call is made for the failed row it leaves behind.
    f.error("run_analysis_now");
    const std::int64_t failed = f.ok("list_analysis_runs", {{"limit", 1}})[0]["id"].get<std::int64_t>();

    // Supplies the missing key, so the retry can succeed where the first run could not.
    f.ok("save_provider_connection", {{"id", 1}, {"displayName", "Local"}, {"baseUrl", f.vendor.base_url() + "/v1"},
                                      {"authMode", "bearer"}, {"enabled", true}, {"apiKey", "sk-local"}});
    f.vendor.script({{200, chat(answer_with({task_proposal(work, "联系李医生")}))}});
    const Json retried = f.ok("start_ai_job", {{"request", {{"command", "retry_analysis_run"},
                                                            {"args", {{"runId", failed}}}}}});
    Json job;
    ASSERT_TRUE(testing::eventually([&] {
        job = f.ok("get_ai_job", {{"id", retried["id"]}});
        return job["status"] != "running";
    }));
    ASSERT_EQ(job["status"], "completed") << job.dump();
    const std::int64_t fresh = job["result"].get<std::int64_t>();
    EXPECT_NE(fresh, failed);
    EXPECT_EQ(f.run_row(fresh)["trigger"], "retry");
    EXPECT_EQ(f.run_row(fresh)["status"], "completed");
    EXPECT_EQ(f.run_row(failed)["status"], "failed");
    // The link runs one way, from the failed run to its retry. It is also what the second refusal
    // below rests on, which names the new run.
    EXPECT_EQ(f.run_row(failed)["retried_by"], fresh);
    EXPECT_EQ(f.run_row(fresh)["retried_by"], nullptr);

    // A run that may not be retried and the text that says so: one completed, one already retried,
    // and one id that no run has.
    struct Refusal {
        Json run_id;
        std::string text;
    };
    for (const Refusal& r : std::vector<Refusal>{
             {fresh, "此分析仍在进行或已有结果，请先查看已有建议"},
             // Once retried, a failure is answered for: a second retry would pay again.
             {failed, fmt::format("这次分析已经重试过，请查看重试的分析 #{}", fresh)},
             {9999, "not found: analysis_run"},
         }) {
        EXPECT_EQ(f.error("retry_analysis_run", {{"runId", r.run_id}}), r.text);
    }
    EXPECT_EQ(f.vendor.requests().size(), 1u);
    // The failed run and its retry; the three refusals added no row and, by the count above, sent
    // no request.
    EXPECT_EQ(f.count("SELECT count(*) FROM analysis_runs"), 2);
}

TEST(AnalysisRun, AWorkDraftOrganisesAFolderWithoutAWork) {
    RunFixture f;
    testing::TempDir folder;
    const std::int64_t workspace = f.add_workspace("资料");
    f.db([&](Connection& c) {
        // The root is set directly in the row and the folder is left empty, so the draft works
        // without documents, a task or a work.
        c.execute("UPDATE workspaces SET root_path=?1 WHERE id=?2", folder.path().string(), workspace);
    });
    f.vendor.script({{200, chat(answer_with(Json::array()))}});

    const Json reply = f.run("start_workspace_work_draft", {{"workspaceId", workspace}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    const std::int64_t id = reply["ok"].get<std::int64_t>();
    const Json row = f.run_row(id);
    EXPECT_EQ(row["trigger"], "workspace_import");
    EXPECT_EQ(row["status"], "completed");
    // 30 days of 86400 seconds each make 2,592,000.
    EXPECT_EQ(row["period_end"].get<std::int64_t>() - row["period_start"].get<std::int64_t>(), 2'592'000);
    // The scope is stored as JSON text, so the workspace is found by pattern while the other
    // members are left open.
    EXPECT_EQ(f.count(fmt::format("SELECT count(*) FROM analysis_run_requests WHERE run_id={} AND "
                                  "task_kind='work_draft' AND scope_json LIKE '%\"workspace_id\":{}%'",
                                  id, workspace)),
              1);
    ASSERT_EQ(f.vendor.requests().size(), 1u);
    const std::string system = Json::parse(f.vendor.requests()[0].body)["messages"][0]["content"];
    EXPECT_NE(system.find("No existing Work is selected."), std::string::npos);
    // The draft never counts toward the reuse statistics.
    EXPECT_EQ(f.stats()["last_checked_at"], nullptr);

    // Its folder now waits for progress: the same organisation calls no model.
    const Json repeat = f.run("start_workspace_work_draft", {{"workspaceId", workspace}});
    EXPECT_EQ(f.run_row(repeat["ok"].get<std::int64_t>())["status"], "reused");
    EXPECT_EQ(f.vendor.requests().size(), 1u);

    // Counted before the refused calls, to show that a missing scope or an unknown work is turned
    // away before a run row is written.
    const std::int64_t runs = f.count("SELECT count(*) FROM analysis_runs");
    EXPECT_NE(f.error("start_workspace_work_draft").find("请选择项目或工作目录"), std::string::npos);
    EXPECT_EQ(f.error("start_workspace_work_draft", {{"workId", 999}}), "not found: active work");
    EXPECT_EQ(f.count("SELECT count(*) FROM analysis_runs"), runs);
}

}  // namespace
}  // namespace qalo
