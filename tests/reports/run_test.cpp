/*
 * Runs report generation end to end: a command or job gathers the input, sends it to the fake
 * vendor, checks the scripted reply and stores a row. The tests read that row back and, in places,
 * the request the vendor received. Besides an accepted answer they cover a source deleted during
 * the call, an answer that fails the checks, a retry, arguments refused early and an error from
 * the vendor. The last test builds a monthly report on weekly ones. A reply has to be scripted
 * before the command runs, because the vendor is called while the command is at work.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ai/api_keys.hpp"
#include "reports/reports_fixture.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

using test::FakeReply;
using testing::chat_reply;
using testing::eventually;

// The change text is built from the headline, which is why the tests can predict the rendered
// line.
Json finding(const std::string& headline, Json project, Json refs, const std::string& next = "") {
    return Json{{"category", "progress"}, {"project_id", project},   {"headline", headline},
                {"change", headline + "，已记录进展"}, {"impact", ""}, {"next_action", next},
                {"certainty", "observed"}, {"horizon", "period"}, {"evidence_refs", refs}};
}

// A finding takes a list of citations, so even a single one is wrapped in an array.
Json resume_ref(std::int64_t id) { return Json::array({{{"source_type", "resume_point"}, {"entity_id", id}}}); }

// Findings are appended one by one, so a single finding still gives a list of one.
std::string answer(std::initializer_list<Json> findings) {
    Json items = Json::array();
    for (const Json& f : findings) items.push_back(f);
    return Json{{"items", items}}.dump();
}

// The JSON columns come back as text inside the row, so they have to be parsed a second time.
Json parse(const Json& text) { return Json::parse(text.get<std::string>()); }

TEST(ReportRun, AWeeklyReportIsValidatedRenderedAndStored) {
    testing::ReportsFixture f;
    const std::int64_t work = f.add_work("真实世界研究");
    // One day old, so it falls inside the week that the command picks when no period is given.
    const std::int64_t point = f.add_resume_point(work, "数据清洗完成", unix_now() - 86'400);
    // The reply comes inside a code fence, which must not keep the JSON from being read.
    f.vendor.script({{200, chat_reply("```json\n" + answer({finding("数据清洗完成", work, resume_ref(point), "开始统计分析")}) +
                                      "\n```")}});

    const Json id = f.ok("generate_report", {{"kind", "weekly"}});
    const Json row = f.report(id.get<std::int64_t>());
    ASSERT_EQ(row["status"], "completed") << row.dump();
    EXPECT_TRUE(row["content"].get<std::string>().starts_with(
        "1. 真实世界研究｜数据清洗完成\n   本期进展：数据清洗完成，已记录进展\n   下一步：开始统计分析"))
        << row["content"];
    EXPECT_EQ(row["source_report_ids_json"], "[]");
    const Json structured = parse(row["structured_json"]);
    EXPECT_EQ(structured["version"], "report-spec-v2");
    ASSERT_EQ(structured["items"].size(), 1u);
    const Json cited = structured["items"][0]["evidence_refs"][0];
    EXPECT_EQ(cited["entity_id"], point);
    EXPECT_TRUE(cited["timestamp"].is_number_integer()) << "the input's entry, not the model's";
    const Json evidence = parse(row["evidence_json"]);
    ASSERT_EQ(evidence["sources"].size(), 1u);
    EXPECT_EQ(evidence["sources"][0]["location"]["available"], true);

    const auto sent = f.vendor.requests();
    // An accepted answer takes a single request; a repeated call would show up here.
    ASSERT_EQ(sent.size(), 1u);
    const Json body = Json::parse(sent[0].body);
    EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(
        "Report kind: weekly. Language: Simplified Chinese. Treat each long-term Work as a project"));
    // The second message carries the input as JSON text, so it is parsed again from inside the
    // parsed body.
    const Json input = Json::parse(body["messages"][1]["content"].get<std::string>());
    EXPECT_EQ(input["kind"], "weekly");
    EXPECT_EQ(input["period_end"].get<std::int64_t>() - input["period_start"].get<std::int64_t>(), 604'800);
    EXPECT_EQ(input["source_counts"]["report_contract"], "report-spec-v2");
    // Shows that the cited id was really offered to the model, without relying on its place in the
    // list.
    bool offered = false;
    for (const Json& change : input["period_changes"]) offered = offered || change["entity_id"] == point;
    EXPECT_TRUE(offered);
}

TEST(ReportRun, AFindingWhoseRecordIsDeletedDuringTheCallIsDroppedWithANote) {
    testing::ReportsFixture f;
    const std::int64_t work = f.add_work("真实世界研究");
    const std::int64_t kept = f.add_resume_point(work, "入组完成", unix_now() - 3'600);
    const std::int64_t lost = f.add_resume_point(work, "伦理批件", unix_now() - 7'200);
    // Both findings cite existing records when the reply is written; the second loses its record
    // before the reply arrives.
    FakeReply reply{200, chat_reply(answer({finding("入组完成", work, resume_ref(kept)),
                                            finding("伦理批件已获", work, resume_ref(lost))}))};
    // Holds the reply back for 800 ms, the window in which the row is deleted. Without the delay
    // the report could be finished before the DELETE runs.
    reply.delay = std::chrono::milliseconds(800);
    f.vendor.script({reply});

    // Started by hand, since run_job waits for the end and would leave no moment for the deletion.
    const Json started = f.ok("start_ai_job", {{"request", {{"command", "generate_report"}, {"args", {{"kind", "weekly"}}}}}});
    // Once the request has arrived, the input has already been collected with both records in it.
    // Deleting earlier would test a record that was never offered.
    ASSERT_TRUE(eventually([&] { return f.vendor.requests().size() == 1; }));
    f.db([&](Connection& c) { c.execute("DELETE FROM resume_points WHERE id = ?1", lost); });
    Json job;
    ASSERT_TRUE(eventually([&] {
        job = f.ok("get_ai_job", {{"id", started["id"]}});
        return job["status"] != "running";
    }));
    // Losing one cited record does not fail the job, because the other finding still stands.
    ASSERT_EQ(job["status"], "completed") << job.dump();
    const Json row = f.report(job["result"].get<std::int64_t>());
    ASSERT_EQ(row["status"], "completed");
    const std::string content = row["content"];
    EXPECT_NE(content.find("入组完成"), std::string::npos);
    EXPECT_EQ(content.find("伦理批件"), std::string::npos) << content;
    // The note gives the number of dropped findings, here 1, so the reader learns that something
    // was left out.
    EXPECT_NE(content.find("1 条结论引用的记录在报告生成期间已被删除"), std::string::npos) << content;
    const Json structured = parse(row["structured_json"]);
    EXPECT_EQ(structured["items"].size(), 1u);
    EXPECT_EQ(structured["warnings"].size(), 1u);
    // The evidence shrinks with the findings: two sources were cited, and the deleted one is not
    // listed.
    EXPECT_EQ(parse(row["evidence_json"])["sources"].size(), 1u);
}

TEST(ReportRun, ARefusedAnswerIsKeptOnceForReview) {
    testing::ReportsFixture f;
    // Plain prose without a JSON object, so the answer is refused for its shape.
    f.vendor.script({{200, chat_reply("本周整体顺利。")}});
    const Json row = f.report(f.ok("generate_report", {{"kind", "weekly"}}).get<std::int64_t>());
    // A refused answer still ends as completed. What tells it from a checked report is
    // review_required, which appears in both the structured JSON and the evidence.
    ASSERT_EQ(row["status"], "completed");
    EXPECT_EQ(row["content"],
              "回答已保留，报告格式或依据待核对：回答不是约定格式的报告。以下为模型原始回答，尚未核实。\n\n"
              "本周整体顺利。");
    const Json structured = parse(row["structured_json"]);
    EXPECT_EQ(structured["review_required"], true);
    EXPECT_FALSE(structured.contains("raw_output")) << "the answer is stored once, in the content";
    EXPECT_EQ(parse(row["evidence_json"])["review_required"], true);

    // The job of such a report is done but carries the note, so it is not read as a finished report.
    const Json job = f.run_job("generate_report", {{"kind", "monthly"}});
    ASSERT_EQ(job["status"], "completed") << job.dump();
    EXPECT_EQ(job["error"], "回答已保留，报告格式或依据待核对");
}

TEST(ReportRun, ARetryWritesANewRowAndLeavesTheFailedOne) {
    testing::ReportsFixture f(false);
    // With no route the command fails, yet the message names report 1: the row existed before the
    // failure and is kept as failed.
    const std::string failure = f.error("generate_report", {{"kind", "weekly"}});
    EXPECT_TRUE(failure.starts_with("报告 #1 生成失败：")) << failure;
    const Json failed = f.report(1);
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["error_code"], "route_unavailable");

    f.route();
    // A coverage finding of unknown certainty may go without evidence, so the reply works although
    // this test adds no records.
    f.vendor.script({{200, chat_reply(answer({Json{{"category", "coverage"}, {"headline", "本周记录较少"},
                                                   {"change", "本周可用的记录不足以判断进展"}, {"impact", ""},
                                                   {"next_action", ""}, {"certainty", "unknown"},
                                                   {"horizon", "period"}, {"evidence_refs", Json::array()}}}))}});
    const Json job = f.run_job("retry_report", {{"reportId", 1}});
    ASSERT_EQ(job["status"], "completed") << job.dump();
    // The job's result is the id of the new row, not of the one being retried.
    const Json retried = f.report(job["result"].get<std::int64_t>());
    EXPECT_EQ(retried["id"], 2);
    EXPECT_EQ(retried["status"], "completed");
    // The retry takes over the period of the failed report, so it covers the same records' time
    // span however much later it is run.
    EXPECT_EQ(retried["period_start"], failed["period_start"]);
    EXPECT_EQ(retried["period_end"], failed["period_end"]);
    // Compares the whole row, so a change to its status, message or times would show.
    EXPECT_EQ(f.report(1), failed);
}

TEST(ReportRun, RefusalsBeforeTheRowCreateNone) {
    testing::ReportsFixture f;
    // Kinds are case-sensitive, so Weekly is refused. Equal bounds make an empty period, and a
    // start of now with no end given leaves an end that is not later than the start.
    const struct {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"generate_report", {{"kind", "Weekly"}}, "报告类型无效"},
        {"generate_report", {{"kind", "weekly"}, {"periodStart", 100}, {"periodEnd", 100}}, "报告结束时间必须晚于开始时间"},
        {"generate_report", {{"kind", "monthly"}, {"periodStart", unix_now()}}, "报告结束时间必须晚于开始时间"},
        {"retry_report", {{"reportId", 99}}, "not found: report"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.error(c.command, c.args), c.error) << c.args.dump();
    // Bad arguments leave no row behind, unlike the missing route above, which leaves a failed
    // one.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM reports"), 0);
}

TEST(ReportRun, AProviderFailureIsStoredWithoutTheKey) {
    testing::ReportsFixture f;
    const std::string key = isolated_test_api_key();
    // The vendor repeats the key in its error text. That text feeds an error message that is both
    // stored and returned, so the key has to be removed from both.
    f.vendor.script({{400, Json{{"error", {{"message", "bad request for key " + key}}}}.dump()}});
    const std::string failure = f.error("generate_report", {{"kind", "weekly"}});
    const Json row = f.report(1);
    EXPECT_EQ(row["status"], "failed");
    // This code sets a failed call apart from route_unavailable, where no model could be called.
    EXPECT_EQ(row["error_code"], "report_validation_or_provider_failed");
    EXPECT_EQ(row["error_message"].get<std::string>().find(key), std::string::npos) << row["error_message"];
    EXPECT_EQ(failure.find(key), std::string::npos) << failure;
}

TEST(ReportRun, AMonthlyReportIsBuiltOnItsMonthsWeeklyReports) {
    testing::ReportsFixture f;
    // The 30-day period is passed explicitly, so the edges do not depend on the clock.
    const std::int64_t start = 1'700'000'000, end = start + 30 * 86'400;
    const auto weekly = [&](std::int64_t from, const char* structured) {
        return f.db([&](Connection& c) {
            c.execute("INSERT INTO reports (kind, period_start, period_end, status, content, structured_json, "
                      "created_at, updated_at) VALUES ('weekly', ?1, ?2, 'completed', '1. 周报正文', ?3, 1, 1)",
                      from, from + 604'800, structured);
            return c.last_insert_rowid();
        });
    };
    // Starts one day into the month and is the one row expected to be used. The next starts 14
    // days in, so its review_required flag is what rules it out, not its dates.
    const std::int64_t inside = weekly(start + 86'400, R"({"items":[]})");
    weekly(start + 2 * 604'800, R"({"review_required":true})");
    weekly(start - 604'800, "{}");  // ends exactly where the month starts
    // The finding cites the weekly report itself and leaves out project_id. The one stored item
    // checked below shows that both are accepted.
    f.vendor.script({{200, chat_reply(answer({Json{{"category", "progress"}, {"headline", "月度推进"},
                                                   {"change", "周报显示推进"}, {"impact", ""}, {"next_action", ""},
                                                   {"certainty", "observed"}, {"horizon", "period"},
                                                   {"evidence_refs", {{{"source_type", "weekly_report"},
                                                                       {"entity_id", inside}}}}}}))}});
    const Json id = f.ok("generate_report", {{"kind", "monthly"}, {"periodStart", start}, {"periodEnd", end}});
    const Json row = f.report(id.get<std::int64_t>());
    ASSERT_EQ(row["status"], "completed") << row.dump();
    EXPECT_EQ(row["source_report_ids_json"], "[" + std::to_string(inside) + "]");
    EXPECT_EQ(parse(row["structured_json"])["items"].size(), 1u) << row["content"];
    // The model was shown the same weekly report that the row lists as its source, and neither of
    // the other two.
    const Json input = Json::parse(Json::parse(f.vendor.requests().back().body)["messages"][1]["content"].get<std::string>());
    ASSERT_EQ(input["weekly_reports"].size(), 1u);
    EXPECT_EQ(input["weekly_reports"][0]["report_id"], inside);
}

}  // namespace
}  // namespace qalo
