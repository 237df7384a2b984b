/*
 * Checks how background jobs are stored as rows of ai_jobs, calling the store functions directly
 * on a database in a temporary directory, with no dispatcher or threads. A job goes in through
 * begin_ai_job, is closed by finish_ai_job and is read back with get_ai_job, while raw SQL sets up
 * older or larger sets of rows. The current time is passed in as a number, so ages are exact to
 * the second.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "jobs/ai_jobs.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace qalo {
namespace {

constexpr std::int64_t now = 1'750'000'000;
constexpr std::int64_t week = 604'800;

class AiJobsStore : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the connection closes before the directory that
    // holds its file goes.
    testing::TempDir dir;
    Connection c = open_database(dir / "qalo-desktop.db");

    // The rows differ in finished_at alone: they share one request key, and created_at stays 1, so
    // a prune that looked at creation time would drop them all.
    void add_finished(int count, std::int64_t finished_at) {
        for (int i = 0; i < count; ++i) {
            c.execute("INSERT INTO ai_jobs (command, request_key, args_json, status, created_at, finished_at) "
                      "VALUES ('translate_text', 'old', '{}', 'failed', 1, ?1)",
                      finished_at);
        }
    }
    std::int64_t count(const char* where) {
        return *c.query_int(std::string("SELECT COUNT(*) FROM ai_jobs WHERE ") + where);
    }
};

TEST_F(AiJobsStore, StoresTheCanonicalTextAndItsKey) {
    // Keys are out of order at three depths, one of them inside an array, and the input holds a
    // control character that must come back as an escape.
    const Json args = Json::parse(R"({"style":"written","input":"a\u0001b","nested":{"z":1,"a":[{"y":2,"b":3}]}})");
    const AdmittedJob admitted = begin_ai_job(c, "translate_text", args, now);
    const std::string text = R"({"input":"a\u0001b","nested":{"a":[{"b":3,"y":2}],"z":1},"style":"written"})";
    EXPECT_TRUE(admitted.created);
    EXPECT_EQ(admitted.job.args_json, text);
    // The key hashes command, colon and canonical text together, so equal arguments under two
    // commands get different keys.
    EXPECT_EQ(c.query_text("SELECT request_key FROM ai_jobs"), sha256_hex("translate_text:" + text));
    EXPECT_EQ(begin_ai_job(c, "translate_text", nullptr, now).job.args_json, "null");
}

TEST_F(AiJobsStore, PrunesFinishedRowsByAgeAndNumberOnlyWhenInserting) {
    // Ids run 1 for the row past a week, 2 for the one exactly a week old and 3 to 251 for the
    // recent ones. Age removes id 1, then the number limit keeps 52 to 251.
    add_finished(1, now - week - 1);
    add_finished(1, now - week);
    add_finished(249, now - 10);
    c.execute("INSERT INTO ai_jobs (command, request_key, args_json, status, created_at) "
              "VALUES ('translate_text', 'live', '{}', 'running', 1)");
    // Gives the running row the highest id. Had it counted among the newest 200, one finished row
    // fewer would remain.
    c.execute("UPDATE ai_jobs SET id = id + 1000 WHERE status = 'running'");
    begin_ai_job(c, "run_analysis_now", Json::object(), now);
    EXPECT_EQ(count("status != 'running'"), 200);
    EXPECT_EQ(count("status = 'running'"), 2);
    // The newest 200 finished rows by id stay: the two oldest and 49 more went.
    EXPECT_EQ(*c.query_int("SELECT MIN(id) FROM ai_jobs"), 52);
}

TEST_F(AiJobsStore, KeepsARowFinishedExactlyAWeekAgo) {
    add_finished(1, now - week);
    add_finished(1, now - week - 1);
    begin_ai_job(c, "run_analysis_now", Json::object(), now);
    EXPECT_EQ(count("status = 'failed'"), 1);
    EXPECT_EQ(*c.query_int("SELECT finished_at FROM ai_jobs WHERE status = 'failed'"), now - week);
}

TEST_F(AiJobsStore, FinishesOnlyRunningJobsAndCutsLongErrors) {
    const std::int64_t id = begin_ai_job(c, "translate_text", Json::object(), now).job.id;
    std::string error;
    // Each character is 3 bytes in UTF-8, so the text is 4,500 bytes; the first 3,000 bytes are
    // 1,000 whole characters.
    for (int i = 0; i < 1'500; ++i) error += "错";
    EXPECT_EQ(finish_ai_job(c, id, UserFailure{{}, {}, error}, now + 5), 1);
    const AiJob failed = get_ai_job(c, id);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, std::string(error, 0, 3'000));
    EXPECT_EQ(failed.finished_at, now + 5);
    // The return value is the number of rows changed. The job has already failed, so a late result
    // changes 0 and the failure stands.
    EXPECT_EQ(finish_ai_job(c, id, Json(1), now + 6), 0);
    EXPECT_EQ(get_ai_job(c, id).status, "failed");
}

// A coded failure keeps its code and values beside its text, for the page to word; a
// failure without a code has its text alone.
TEST_F(AiJobsStore, AFailureKeepsItsCodeAndValues) {
    const std::int64_t coded = begin_ai_job(c, "translate_text", Json{{"n", 1}}, now).job.id;
    finish_ai_job(c, coded, UserFailure{"analysis.run_failed", {{"run", "7"}, {"detail", "数据库正忙，请稍后重试"}},
                                        "分析运行 #7 失败：数据库正忙，请稍后重试"}, now);
    EXPECT_EQ(to_json(get_ai_job(c, coded))["failure"],
              (Json{{"code", "analysis.run_failed"},
                    {"params", {{"run", "7"}, {"detail", "数据库正忙，请稍后重试"}}},
                    {"text", "分析运行 #7 失败：数据库正忙，请稍后重试"}}));
    const std::int64_t plain = begin_ai_job(c, "translate_text", Json{{"n", 2}}, now).job.id;
    finish_ai_job(c, plain, UserFailure{{}, {}, "后台任务异常结束"}, now);
    const Json shown = to_json(get_ai_job(c, plain));
    EXPECT_EQ(shown["error"], "后台任务异常结束");
    EXPECT_FALSE(shown.contains("failure"));
}

TEST_F(AiJobsStore, ACompletedAnalysisThatNeedsReviewKeepsItsNote) {
    c.execute("INSERT INTO analysis_runs (id, trigger, status, started_at, error_code, error_message, created_at) "
              "VALUES (17, 'manual', 'completed', 1, 'output_needs_review', '有 2 条建议待核对', 1)");
    // A note is copied when the command and an integer result lead to a run that has one: 17 does
    // for the first two commands. The same 17 from translate_text is not taken as a run id, "17"
    // is a string, and 18 matches no row.
    const struct {
        const char* command;
        Json result;
        std::optional<std::string> error;
    } cases[] = {
        {"run_analysis_now", 17, "有 2 条建议待核对"},
        {"organize_inbox_item", 17, "有 2 条建议待核对"},
        {"translate_text", 17, std::nullopt},
        {"retry_analysis_run", "17", std::nullopt},
        {"start_workspace_work_draft", 18, std::nullopt},
    };
    for (const auto& k : cases) {
        const std::int64_t id = begin_ai_job(c, k.command, Json{{"n", k.command}}, now).job.id;
        finish_ai_job(c, id, k.result, now);
        const AiJob done = get_ai_job(c, id);
        EXPECT_EQ(done.status, "completed") << k.command;
        EXPECT_EQ(done.result_json, k.result.dump()) << k.command;
        EXPECT_EQ(done.error, k.error) << k.command;
    }
}

}  // namespace
}  // namespace qalo
