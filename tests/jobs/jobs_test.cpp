/*
 * Drives background jobs through the commands start_ai_job, get_ai_job and list_ai_jobs, with fake
 * bodies in place of the real work. A test starts jobs, uses the gate to hold or release them, and
 * then looks at the replies, the rows in ai_jobs and the emitted events. Bodies run apart from the
 * caller, so a test waits with eventually or finished before it checks what a body did.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "db/recovery.hpp"
#include "jobs/ai_jobs.hpp"
#include "jobs/jobs_fixture.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

using testing::BodyGate;
using testing::eventually;

class JobsTest : public testing::JobsFixture {};

TEST_F(JobsTest, IdenticalRequestsAtOnceMakeOneJobAndOneRun) {
    // The same request with its keys swapped at both levels; sorting the argument keys gives it
    // the same request key.
    const Json spelled_apart = {{"request", {{"args", {{"style", "written"}, {"input", "你好"}}}, {"command", "translate_text"}}}};
    // Forces real threads, so the two starts can overlap; deferred calls would run one after the
    // other.
    auto first = std::async(std::launch::async, [&] { return start(translate("你好")); });
    auto second = std::async(std::launch::async, [&] { return start(spelled_apart); });
    const Json a = first.get()["ok"];
    const Json b = second.get()["ok"];
    ASSERT_TRUE(a.is_object()) << a;
    EXPECT_EQ(a["id"], b["id"]);
    EXPECT_EQ(a["status"], "running");
    EXPECT_EQ(a["args"], (Json{{"input", "你好"}, {"style", "written"}}));
    EXPECT_EQ(rows(), 1);
    ASSERT_TRUE(eventually([] { return BodyGate::instance().entered() == 1; }));

    BodyGate::instance().open();
    const Json done = finished(a["id"].get<std::int64_t>());
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["result"], (Json{{"input", "你好"}, {"style", "written"}}));
    EXPECT_TRUE(done["finished_at"].is_number_integer());
    EXPECT_EQ(BodyGate::instance().entered(), 1);
    // Polled, since the record may show its end before the event goes out.
    ASSERT_TRUE(eventually([&] { return app.emitted().size() == 1; }));
    EXPECT_EQ(app.emitted()[0], (std::pair<std::string, Json>{"ai-job-finished", a["id"]}));

    // Once ended, the same request is a new job with the same key.
    const Json again = start(translate("你好"))["ok"];
    EXPECT_NE(again["id"], a["id"]);
    // Sameness holds against running jobs alone: the ended row keeps its key and a second row
    // shares it.
    EXPECT_EQ(rows("request_key = (SELECT request_key FROM ai_jobs ORDER BY id LIMIT 1)"), 2);
}

TEST_F(JobsTest, ARunningJobsLineShowsWhatItReportsUntilItEnds) {
    const std::int64_t id = start(translate("手册.pdf"))["ok"]["id"].get<std::int64_t>();
    // The body reports before it enters the gate, so the progress can be read without a race from
    // here on.
    ASSERT_TRUE(eventually([] { return BodyGate::instance().entered() == 1; }));
    const Json progress{{"stage", "held"}, {"file", "手册.pdf"}};
    EXPECT_EQ(invoke("list_ai_jobs", Json::object())["ok"][0]["progress"], progress);
    EXPECT_EQ(job(id)["progress"], progress);

    BodyGate::instance().open();
    EXPECT_FALSE(finished(id).contains("progress"));
    EXPECT_FALSE(invoke("list_ai_jobs", Json::object())["ok"][0].contains("progress"));
}

TEST_F(JobsTest, AFifthJobWaitsForOneOfFourToEnd) {
    std::vector<Json> running;
    for (int i = 0; i < 4; ++i) running.push_back(start(translate("text " + std::to_string(i)))["ok"]);
    EXPECT_EQ(start(translate("fifth")), (Json{{"error", "已有 4 个后台任务，请等待其中一个完成"}}));
    // A request equal to a running one gets that job's id even at the limit, because it takes no
    // new slot.
    EXPECT_EQ(start(translate("text 2"))["ok"]["id"], running[2]["id"]);
    EXPECT_EQ(rows(), 4);

    BodyGate::instance().open();
    for (const Json& job : running) finished(job["id"].get<std::int64_t>());
    EXPECT_TRUE(start(translate("fifth")).contains("ok"));
}

TEST_F(JobsTest, ABodyThatThrowsFailsTheJobAndFreesItsSlot) {
    // Three held jobs leave one free slot for the cases below. If a failed body kept its slot, the
    // next start would be refused.
    for (int i = 0; i < 3; ++i) start(translate("held " + std::to_string(i)));
    // A plain exception's text is shown as it is, a thrown int gets a general message, and a
    // constraint error is reworded. In the last case the message stays and just the system's tail
    // after the colon is replaced.
    const struct {
        Json request;
        const char* error;
    } cases[] = {
        {{{"command", "retry_report"}, {"args", {{"reportId", 5}}}}, "模型调用失败"},
        {{{"command", "analyze_kol"}, {"args", {{"purpose", "prepare"}}}}, "后台任务异常结束"},
        // The database's and the system's own words stay in the log.
        {{{"command", "retry_analysis_run"}, {"args", {{"runId", 3}}}}, "已有相同的记录，未能保存"},
        {{{"command", "organize_inbox_item"}, {"args", {{"inboxId", 4}}}}, "无法读取 ZIP 压缩包：文件或文件夹不存在"},
    };
    for (const auto& c : cases) {
        const Json started = start({{"request", c.request}});
        ASSERT_TRUE(started.contains("ok")) << started;
        const Json done = finished(started["ok"]["id"].get<std::int64_t>());
        EXPECT_EQ(done["status"], "failed");
        EXPECT_EQ(done["error"], c.error);
        EXPECT_EQ(done["result"], nullptr);
    }
    EXPECT_EQ(rows("status = 'running'"), 3);
    // Failed jobs emit the event too: four cases, four events, none from the three still held.
    EXPECT_TRUE(eventually([&] { return app.emitted().size() == 4; }));
}

TEST_F(JobsTest, RefusesBeforeWritingAnything) {
    // {"input":"…","style":"written"} is 30 bytes besides the input.
    const std::string long_input(max_job_args_bytes - 30, 'x');
    // The long input brings the arguments to exactly the limit, so one more x makes 100,001 bytes
    // and is refused. The first case has valid arguments but a kind whose body is null; the last
    // two fail before there is a request to run.
    const struct {
        Json args;
        std::string error;
    } cases[] = {
        {{{"request", {{"command", "generate_brief"},
                       {"args", {{"date", "2025-06-08"}, {"periodStart", 1}, {"periodEnd", 2}, {"todayStart", 1}, {"todayEnd", 2}}}}}},
         "后台任务 generate_brief 暂不可用：每日简报生成尚未接入"},
        {translate(long_input + "x"), "后台任务输入过长"},
        {{{"request", {{"command", "translate_text"}}}},
         "invalid args `request` for command `start_ai_job`: missing field `args`"},
        {Json::object(), "invalid args `request` for command `start_ai_job`: command start_ai_job missing required key request"},
    };
    for (const auto& c : cases) EXPECT_EQ(start(c.args), (Json{{"error", c.error}})) << c.args.dump().substr(0, 80);
    EXPECT_EQ(rows(), 0);
    // Exactly 100,000 bytes of arguments are admitted.
    EXPECT_TRUE(start(translate(long_input)).contains("ok"));
}

TEST_F(JobsTest, EveryKindWithoutBodyIsRefusedByName) {
    static constexpr JobSpec unlanded[] = {{JobKind::GenerateReport, nullptr, "周报与月报生成"},
                                           {JobKind::RunAnalysisNow, nullptr, "秘书证据分析"},
                                           {JobKind::RetryReport, nullptr, "报告重新生成"}};
    // Replaces the fixture's table, where these three kinds do have bodies, so the refusal comes
    // from the new entries.
    install_jobs(unlanded);
    const Json requests[] = {
        {{"command", "generate_report"}, {"args", {{"kind", "weekly"}}}},
        {{"command", "run_analysis_now"}, {"args", Json::object()}},
        {{"command", "retry_report"}, {"args", {{"reportId", 1}}}},
    };
    for (const Json& request : requests) {
        const Json reply = start({{"request", request}});
        ASSERT_TRUE(reply.contains("error"));
        EXPECT_NE(reply["error"].get<std::string>().find(request["command"].get<std::string>()), std::string::npos)
            << reply;
    }
    EXPECT_EQ(rows(), 0);
}

TEST_F(JobsTest, ReadsAndListsRecords) {
    // Seventy finished rows with arguments and results that are not valid JSON. finished_at is the
    // current time because starting a job prunes old finished rows, and 70 stays under the number
    // kept.
    db([](Connection& c) {
        for (int i = 0; i < 70; ++i) {
            c.execute("INSERT INTO ai_jobs (command, request_key, args_json, status, result_json, created_at, finished_at) "
                      "VALUES ('translate_text', ?1, '{bad', 'completed', '[1', 1, ?2)",
                      "k" + std::to_string(i), unix_now());
        }
    });
    const Json running = start(translate("newest first"))["ok"];
    // Puts a finished row above the running one, whose id is 71, so the next checks tell running
    // first apart from plain id order.
    db([](Connection& c) { c.execute("UPDATE ai_jobs SET id = 1000 WHERE request_key = 'k0'"); });
    const Json list = invoke("list_ai_jobs")["ok"];
    ASSERT_EQ(list.size(), 60u);
    EXPECT_EQ(list[0]["id"], running["id"]);
    EXPECT_EQ(list[1]["id"], 1000);
    // Unreadable stored text becomes null and does not break the list.
    EXPECT_EQ(list[1]["args"], nullptr);
    EXPECT_EQ(list[1]["result"], nullptr);
    std::vector<std::string> keys;
    for (auto it = list[1].begin(); it != list[1].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "command", "args", "status", "result", "error", "created_at",
                                              "finished_at"}));
    EXPECT_EQ(invoke("get_ai_job", {{"id", 99999}}), (Json{{"error", "要找的记录已不存在"}}));
    // A limit keeps the running job first and cuts only finished ones; out-of-range limits clamp.
    const Json few = invoke("list_ai_jobs", {{"limit", 3}})["ok"];
    ASSERT_EQ(few.size(), 3u);
    EXPECT_EQ(few[0]["id"], running["id"]);
    EXPECT_EQ(few[1]["id"], 1000);
    EXPECT_EQ(invoke("list_ai_jobs", {{"limit", 0}})["ok"].size(), 1u);
    EXPECT_EQ(invoke("list_ai_jobs", {{"limit", 500}})["ok"].size(), 60u);

    // A view looks up its own latest job, however many jobs of other kinds are newer.
    db([](Connection& c) {
        c.execute("INSERT INTO ai_jobs (id, command, request_key, args_json, status, created_at) "
                  "VALUES (2000, 'generate_brief', 'brief', '{}', 'completed', 1)");
    });
    // With a limit of 1, filtering after the cut would look at the running job alone and find
    // nothing.
    const Json briefs = invoke("list_ai_jobs", {{"command", "generate_brief"}, {"limit", 1}})["ok"];
    ASSERT_EQ(briefs.size(), 1u);
    EXPECT_EQ(briefs[0]["id"], 2000);
    EXPECT_EQ(invoke("list_ai_jobs", {{"command", "translate_text"}})["ok"].size(), 60u);
    EXPECT_EQ(invoke("list_ai_jobs", {{"command", "ask_workbench"}})["ok"], Json::array());
}

TEST_F(JobsTest, ARestartInterruptsRunningJobsForGood) {
    const std::int64_t id = start(translate("cut short"))["ok"]["id"];
    // Marks the row interrupted while its body may still be held in the gate. The body then
    // returns normally, but a result is stored for a running row alone, so it is dropped.
    db([](Connection& c) { startup_recovery(c); });
    BodyGate::instance().open();
    // Waits for the body to end; reading sooner could pass before its late result had a chance to
    // overwrite the row.
    state.jobs.wait_idle();
    const Json after = job(id);
    EXPECT_EQ(after["status"], "interrupted");
    EXPECT_EQ(after["error"], "应用已退出，任务中断。可重新发起；已保存的工作不会丢失。");
    EXPECT_EQ(after["result"], nullptr);
}

TEST(JobsWithoutDatabase, RefuseToStart) {
    // The false leaves out the database. The job table is installed all the same, so the missing
    // database is what causes the refusal.
    testing::CommandFixture fixture(false);
    fixture.install_jobs(testing::fake_jobs);
    EXPECT_EQ(fixture.invoke("start_ai_job", testing::JobsFixture::translate("x")),
              (Json{{"error", "数据库未初始化"}}));
    EXPECT_EQ(fixture.invoke("list_ai_jobs"), (Json{{"error", "数据库未初始化"}}));
}

}  // namespace
}  // namespace qalo
