/*
 * Runs translation end to end, from command dispatch through the job table to an HTTP request at a
 * fake vendor. The fixture routes the translation task to that vendor, and the tests script its
 * replies, run the same input as a background job and as a direct command, and compare the two.
 * They also inspect the request that was sent and the job records left behind. Input faults must
 * show up without any request, while vendor and configuration faults must end the job as failed.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/command_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_model.hpp"
#include "support/fake_vendor.hpp"

namespace qalo {
namespace {

using test::FakeReply;
using test::FakeVendor;

std::string chat(const std::string& content) {
    return testing::chat_completion_body(content);
}

// Builds the JSON a model is expected to answer with; dump() escapes the text, so quotes or line
// breaks in it are fine.
std::string translation(const std::string& text, const std::string& from, const std::string& to) {
    return Json{{"schema_version", "qalo.translation.v1"},
                {"translated_text", text},
                {"source_language", from},
                {"target_language", to}}
        .dump();
}

// The real dispatcher and job table, with `translation` routed to a model on the fake vendor.
class TranslationTask : public ::testing::Test {
protected:
    TranslationTask() {
        f.env.env.set("QALO_ISOLATED_TEST", "1");
        // Kept so that a later test can delete exactly this credential and leave the route in
        // place.
        credential_ref = testing::route_to_fake_vendor(f, vendor, {"translation"})["credential_ref"];
    }

    // The expectation does not stop the test: on an error reply it records a failure and returns
    // null JSON to the caller.
    Json ok(const std::string& cmd, Json args) {
        Json reply = f.invoke(cmd, std::move(args));
        EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
        return reply.value("ok", Json());
    }

    // The job's record once it has ended.
    Json run_job(const std::string& input, const std::string& style = "written") {
        // Starting is expected to succeed even for bad input, since the fault appears later in the
        // job record.
        const Json started = ok("start_ai_job", {{"request", {{"command", "translate_text"},
                                                              {"args", {{"input", input}, {"style", style}}}}}});
        const Json id = started["id"];
        Json job;
        // Each poll overwrites job, so the record returned is the one seen last. On a timeout the
        // test is marked failed, and that record may still say running.
        EXPECT_TRUE(testing::eventually([&] {
            job = ok("get_ai_job", {{"id", id}});
            return job["status"] != "running";
        }));
        return job;
    }

    std::int64_t job_rows() {
        return f.db([](Connection& c) { return *c.query_int("SELECT COUNT(*) FROM ai_jobs"); });
    }

    // Declared before the fixture, so the vendor is destroyed after the application that sends
    // requests to it.
    FakeVendor vendor;
    testing::CommandFixture f;
    Json credential_ref;
};

TEST_F(TranslationTask, TranslatesBothWaysAsJobAndCommand) {
    struct Case {
        std::string input;
        std::string style;
        std::string answer;
        std::string direction;
        std::string sentence;
        std::string result;
    };
    // The direction follows the input's language. The first answer has spaces around it that must
    // be trimmed, and the second is fenced and uses regional codes, en-US and zh-CN, which are
    // accepted as en and zh.
    const Case cases[] = {
        {"今天下午三点开会", "written", translation(" The meeting is at 3 pm today. ", "zh", "en"), "zh_to_en",
         "Translate Simplified Chinese into English.", "The meeting is at 3 pm today."},
        {"See you tomorrow\n", "spoken", "```json\n" + translation("明天见", "en-US", "zh-CN") + "\n```", "en_to_zh",
         "Translate English into Simplified Chinese.", "明天见"},
        // An answer that fails its check is the task's result, kept for the user to judge.
        {"See you", "written", translation("See you", "en", "zh"), "en_to_zh",
         "Translate English into Simplified Chinese.",
         "翻译结果待核对：模型没有翻译输入内容\n\n" + translation("See you", "en", "zh")},
    };
    for (const Case& c : cases) {
        // This one scripted reply answers both the job and the direct command further down.
        vendor.script({{200, chat(c.answer)}});
        const Json job = run_job(c.input, c.style);
        EXPECT_EQ(job["status"], "completed") << c.input;
        EXPECT_EQ(job["result"], c.result);
        EXPECT_EQ(job["error"], nullptr);
        EXPECT_EQ(f.invoke("translate_text", {{"input", c.input}, {"style", c.style}}), (Json{{"ok", c.result}}));

        const auto sent = vendor.requests();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().path, "/v1/chat/completions");
        EXPECT_EQ(sent.back().headers.at("authorization"), "Bearer sk-local");
        const Json body = Json::parse(sent.back().body);
        EXPECT_EQ(body["model"], "fake-chat");
        EXPECT_FALSE(body.contains("response_format"));
        ASSERT_EQ(body["messages"].size(), 2u) << body.dump();
        EXPECT_NE(body["messages"][0]["content"].get<std::string>().find(c.sentence), std::string::npos);
        // The user message is itself JSON and carries the input untouched, including the trailing
        // newline of the second case.
        EXPECT_EQ(Json::parse(body["messages"][1]["content"].get<std::string>()),
                  (Json{{"direction", c.direction}, {"style", c.style}, {"text", c.input}}));
    }
}

TEST_F(TranslationTask, InputRefusalsComeBeforeTheModel) {
    // At the limit exactly; the case below adds a space to make 20,001, so the length is counted
    // before any trimming, while a text of nothing but whitespace counts as empty.
    const std::string at_limit(20'000, 'a');
    const struct {
        std::string input;
        std::string style;
        std::string error;
    } cases[] = {
        {" \n\u3000", "written", "翻译内容不能为空"},
        {at_limit + " ", "written", "翻译内容不能超过 20000 个字符"},
        {"hello", "Written", "翻译风格必须是 written 或 spoken"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.invoke("translate_text", {{"input", c.input}, {"style", c.style}}), (Json{{"error", c.error}}));
    }
    EXPECT_EQ(job_rows(), 0) << "the command path stores nothing";
    // The same faults through the job path: a record is created and ends as failed with the same
    // message.
    for (const auto& c : cases) {
        const Json job = run_job(c.input, c.style);
        EXPECT_EQ(job["status"], "failed");
        EXPECT_EQ(job["error"], c.error);
    }
    // Covers both loops, six refused inputs in total.
    EXPECT_TRUE(vendor.requests().empty());
}

TEST_F(TranslationTask, ConfigurationAndModelFailuresFailTheJob) {
    // The second call below gets this reply too, so both paths can be compared on the same
    // failure.
    vendor.script({{500, R"({"error":{"message":"upstream exploded"}})"}});
    const Json failed = run_job("你好世界");
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["result"], nullptr);
    const std::string text = failed["error"].get<std::string>();
    // The wording is left open, but the HTTP status must be in it.
    EXPECT_NE(text.find("500"), std::string::npos) << text;
    EXPECT_EQ(f.invoke("translate_text", {{"input", "你好世界"}, {"style", "written"}}), (Json{{"error", text}}));

    // Removes the key while the route still exists, so the fault is about the key.
    f.app.credentials_.remove("QaloDesktop", credential_ref.get<std::string>());
    EXPECT_EQ(run_job("你好")["error"], "翻译模型未配置 API Key");

    // A null model clears the route. The key is still missing at this point, so the message below
    // also shows that the route is checked before the key.
    ok("save_ai_task_route", {{"taskKind", "translation"}, {"providerModelId", nullptr}});
    EXPECT_EQ(run_job("你好")["error"], "未配置任务路由: translation");
}

}  // namespace
}  // namespace qalo
