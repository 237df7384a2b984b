/*
 * Exercises a model call from planning to reply: raising the output limit after a cut answer,
 * spending the task's budget, refusing bad settings, and reading replies under a nesting limit and
 * a deadline. The first test drives the recovery logic with a scripted callable; the others go
 * through VendorTask, which sends HTTP to a loopback vendor. Its helpers turn a result or an
 * exception into one string, where a leading "!" marks failure. Tests then compare that string
 * with what the vendor received, so a refusal can be told from a request that went out and failed.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ai/error.hpp"
#include "ai/model_call.hpp"
#include "support/fake_vendor.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

// Scripted answers per call: "" succeeds, "limit" runs out of output tokens, other text fails as Api.
struct ScriptedCalls {
    // One entry is used per call. A call beyond the end of the script makes at() throw, so an
    // unexpected extra attempt fails the test.
    std::vector<std::string> script;
    std::vector<std::uint32_t> limits;

    ModelResponse operator()(const ModelRequest& r) {
        // The limit is recorded before the scripted outcome is chosen, so calls that fail are
        // listed too. A request without a limit would show as 0.
        limits.push_back(r.max_output_tokens.value_or(0));
        const std::string step = script.at(limits.size() - 1);
        if (step == "limit") throw AiError::output_limit();
        if (!step.empty()) throw AiError::api(step);
        return ModelResponse{"ok", "m", std::nullopt, std::nullopt, false};
    }
};

TEST(OutputRecovery, RaisesTheLimitOnce) {
    struct Case {
        std::uint32_t initial, ceiling;
        std::vector<std::string> script;
        std::vector<std::uint32_t> limits;
        std::string outcome;  // "ok" or the returned text
    };
    // The second limit is twice the first, held to the ceiling: 8000 gives 16000, while 20000
    // would give 40000 and becomes 32768. Starting at the ceiling leaves nothing to raise, so
    // there is one call only. Twice 3000000000 does not fit in 32 bits, and that row expects the
    // ceiling, not a wrapped value. An error other than the output limit ends the run at once.
    const std::vector<Case> cases = {
        {8000, 32768, {""}, {8000}, "ok"},
        {8000, 32768, {"limit", ""}, {8000, 16000}, "ok"},
        {8000, 32768, {"limit", "limit"}, {8000, 16000},
         "已将输出上限从 8000 提高至 16000 并自动恢复一次，输出仍不完整，未保存结果（AI_OUTPUT_LIMIT）"},
        {20000, 32768, {"limit", ""}, {20000, 32768}, "ok"},
        {32768, 32768, {"limit"}, {32768}, "模型输出额度已用尽，已达到本次可用上限 32768，未保存不完整结果（AI_OUTPUT_LIMIT）"},
        {3000000000u, 4000000000u, {"limit", ""}, {3000000000u, 4000000000u}, "ok"},
        {8000, 32768, {"boom"}, {8000}, "API 错误: boom"},
        {8000, 32768, {"limit", "boom"}, {8000, 16000}, "输出恢复未完成，未保存结果：API 错误: boom"},
    };
    for (const auto& c : cases) {
        ScriptedCalls calls{c.script, {}};
        ModelRequest request;
        // A value that no case uses as a limit: it must neither reach the calls nor be overwritten
        // by the recovery.
        request.max_output_tokens = 5;
        // std::ref keeps the recorded limits in this object; a copied callable would leave
        // calls.limits empty.
        const auto result = call_with_output_recovery(request, {c.initial, c.ceiling}, std::ref(calls));
        const std::string got = std::holds_alternative<ModelResponse>(result) ? "ok" : std::get<std::string>(result);
        EXPECT_EQ(got, c.outcome) << c.initial;
        EXPECT_EQ(calls.limits, c.limits) << c.initial;
        EXPECT_EQ(request.max_output_tokens, 5u) << "the caller's request changed";
    }
}

const std::string answer_ok = R"({"model":"m-1","choices":[{"finish_reason":"stop","message":{"content":"done"}}]})";
const std::string answer_cut = R"({"choices":[{"finish_reason":"length","message":{"content":"half"}}]})";
const std::string secret = "sk-live-secret";

// One task against the loopback fake vendor in isolated test mode.
struct VendorTask {
    // The members are built before the constructor body runs, so the vendor already has its
    // address when base_url is put together. The context belongs to the task, which means that
    // several calls on one VendorTask draw on the same budget.
    test::FakeVendor vendor;
    testing::EnvGuard env;
    ProviderConnection connection;
    ProviderModel model;
    ModelRequest request;
    ModelCallOptions options;

    VendorTask() {
        env.set("QALO_ISOLATED_TEST", "1");
        connection.display_name = "Fake";
        connection.base_url = vendor.base_url() + "/v1/";
        connection.auth_mode = "bearer";
        connection.template_kind = "custom";
        model.model_id = "m-1";
        model.protocol = "chat_completions";
        model.endpoint_path = "/chat/completions";
        model.capabilities_json = "{}";
        request.model = "m-1";
        request.messages = {{"user", "hello"}};
        request.context = new_model_request_context();
        // Keeps the pause before a retry from slowing the tests.
        options.transport.retry_pause = std::chrono::milliseconds(1);
    }
    // The recovery hands back its failures as text in the result, so nothing is caught here. The
    // "!" keeps such a text from being taken for an answer.
    std::string recover() {
        const auto result = call_model_with_output_recovery(connection, model, secret, request, options);
        if (const auto* r = std::get_if<ModelResponse>(&result)) return r->text;
        return "!" + std::get<std::string>(result);
    }
    // Without attachments this goes through call_model, otherwise through run_adapter_request.
    // Both report failure by throwing AiError, whose prefixed text is returned after "!".
    std::string call(const std::vector<ModelAttachment>& attachments = {}) {
        try {
            return (attachments.empty() ? call_model(connection, model, secret, request, options)
                                        : run_adapter_request(connection, model, secret, request, attachments, options))
                .text;
        } catch (const AiError& e) {
            return std::string("!") + e.what();
        }
    }
    // Reads the limits from the bodies that arrived, in order of arrival. A body without
    // max_tokens makes at() throw.
    std::vector<std::int64_t> sent_limits() const {
        std::vector<std::int64_t> out;
        for (const auto& r : vendor.requests()) out.push_back(Json::parse(r.body).at("max_tokens").get<std::int64_t>());
        return out;
    }
};

TEST(ModelCall, OutputLimitRecoveryOverTheWire) {
    struct Case {
        const char* what;
        std::vector<test::FakeReply> script;
        std::string outcome;
        std::vector<std::int64_t> limits;
    };
    // "cut twice" scripts a single reply for two requests: the vendor goes on giving its last one.
    // The refused recovery reports one request, because the 401 is not tried again.
    const std::vector<Case> cases = {
        {"first answer whole", {{200, answer_ok}}, "done", {8000}},
        {"cut, then whole", {{200, answer_cut}, {200, answer_ok}}, "done", {8000, 16000}},
        {"cut twice", {{200, answer_cut}},
         "!已将输出上限从 8000 提高至 16000 并自动恢复一次，输出仍不完整，未保存结果（AI_OUTPUT_LIMIT）", {8000, 16000}},
        {"cut, then refused", {{200, answer_cut}, {401, "{}"}},
         "!输出恢复未完成，未保存结果：API 错误: HTTP 401 · m-1：API Key 未通过验证，请在设置中更新该接口的 API Key（请求 1 次）",
         {8000, 16000}},
    };
    for (const auto& c : cases) {
        VendorTask task;
        task.vendor.script(c.script);
        EXPECT_EQ(task.recover(), c.outcome) << c.what;
        EXPECT_EQ(task.sent_limits(), c.limits) << c.what;
        // The planned limits went into the bodies, while the caller's request still has none set.
        EXPECT_EQ(task.request.max_output_tokens, std::nullopt) << c.what;
    }
}

// Two attempts of the first call and the recovery spend the task's three requests:
// a later follow-up (a format repair) is refused before anything is sent.
TEST(ModelCall, RecoverySpendsTheTasksBudget) {
    VendorTask task;
    // The 503 uses the first unit, its retry gets the cut answer with the second, and the recovery
    // is the follow-up that uses the third.
    task.vendor.script({{503, "{}"}, {200, answer_cut}, {200, answer_ok}});
    EXPECT_EQ(task.recover(), "done");
    EXPECT_EQ(task.request.context->requests_sent(), 3);
    EXPECT_EQ(task.request.context->follow_ups_sent(), 1);
    EXPECT_EQ(task.call(), "!API 错误: 本次任务已达到请求次数上限");
    EXPECT_EQ(task.vendor.requests().size(), 3u);
}

TEST(ModelCall, RefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        // Alters one setting of an otherwise working task, so the expected error can only come
        // from that change.
        std::function<void(VendorTask&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"vendor host in isolated mode", [](VendorTask& t) { t.connection.base_url = "https://api.vendor.example/v1"; },
         "API 错误: 隔离测试仅允许本地 Mock Provider"},
        {"protocol unsettled", [](VendorTask& t) { t.model.capabilities_json = R"({"needs_protocol":true})"; },
         "配置错误: 此模型的接入协议尚未确认，请在模型设置中核对协议后再使用"},
        {"unknown protocol", [](VendorTask& t) { t.model.protocol = "gemini"; }, "配置错误: 未知模型协议: gemini"},
        {"unknown auth mode", [](VendorTask& t) { t.connection.auth_mode = "oauth"; }, "配置错误: 未识别的 API 鉴权方式"},
        {"refused output format",
         [](VendorTask& t) {
             // Protocol and path are changed together so that the output format is the only thing
             // left to object to.
             t.model.protocol = "responses";
             t.model.endpoint_path = "/responses";
             t.request.output_format = OutputFormat::json_object();
         },
         "配置错误: 当前协议没有启用 JSON Object 参数"},
        {"key over plain http to a public host",
         [](VendorTask& t) {
             // With isolated mode on, the public host would be refused for that reason before the
             // plain http rule could show.
             t.env.set("QALO_ISOLATED_TEST", std::nullopt);
             t.connection.base_url = "http://api.vendor.example/v1";
         },
         "配置错误: API Key 不会通过未加密的 http 发送到公网地址，请改用 https 或本机、内网地址"},
    };
    for (const auto& c : cases) {
        VendorTask task;
        // A good answer is ready, so a request that slipped through would return "done" and not
        // the expected error.
        task.vendor.script({{200, answer_ok}});
        c.change(task);
        EXPECT_EQ(task.call(), "!" + c.error) << c.what;
        EXPECT_TRUE(task.vendor.requests().empty()) << c.what;
    }
}

TEST(ModelCall, AttachmentsCheckedThenSent) {
    VendorTask task;
    task.vendor.script({{200, answer_ok}});
    // image/jpg is not an accepted media type, whereas image/png is. The first call must fail
    // before sending, which leaves the scripted reply for the second.
    EXPECT_EQ(task.call({{"a.jpg", "image/jpg", "x"}}),
              "!配置错误: 当前接口没有此格式的文件读取通道，资料已保存；可更换专家分析模型后重试");
    EXPECT_TRUE(task.vendor.requests().empty());
    EXPECT_EQ(task.call({{"a.png", "image/png", "png"}}), "done");
    // Must be an ASSERT, since the next line indexes the first request.
    ASSERT_EQ(task.vendor.requests().size(), 1u);
    const Json body = Json::parse(task.vendor.requests()[0].body);
    // The three bytes "png" are cG5n in base64.
    EXPECT_EQ(body.at("messages").at(0).at("content").at(1).at("image_url").at("url"), "data:image/png;base64,cG5n");
}

// Replies are read with a nesting limit, so nothing later walks or copies a deep value.
TEST(ModelCall, DeeplyNestedRepliesAreParseFailures) {
    // nested(2) gives "[[]]": as many levels as the argument says.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto chat = [](const std::string& content, const std::string& usage) {
        return R"({"choices":[{"finish_reason":"stop","message":{"content":)" + content + R"(}}],"usage":)" + usage + "}";
    };
    const std::string too_deep = "!API 错误: Provider=Fake model=m-1 响应解析失败: JSON nesting deeper than 128 levels";
    struct Case {
        const char* what;
        std::string answer;
        std::string outcome;
    };
    // The enclosing object counts as a level. With 127 arrays in usage the depth is 128 and
    // passes; with 128 it is 129 and fails, although the answer text itself is fine.
    const std::vector<Case> cases = {
        {"deep usage", chat("\"done\"", nested(60000)), too_deep},
        {"deep content", chat(nested(60000), "null"), too_deep},
        {"usage at the limit", chat("\"done\"", nested(127)), "done"},
        {"usage one past the limit", chat("\"done\"", nested(128)), too_deep},
    };
    for (const auto& c : cases) {
        VendorTask task;
        task.vendor.script({{200, c.answer}});
        EXPECT_EQ(task.call(), c.outcome) << c.what;
    }
}

// Text that is not UTF-8 cannot be written into a body: a failed call, not a stray exception.
TEST(ModelCall, RequestTextThatIsNotUtf8) {
    // The text counts one request although the vendor receives none: the attempt is counted before
    // the body is built.
    const std::string unbuildable = "配置错误: NET_CONFIG · m-1：无法构造请求，请检查接口配置和 API Key 格式（请求 1 次）";
    VendorTask content;
    // The byte c4 opens a two-byte sequence, but e3 is no continuation byte, so the text is not
    // valid UTF-8.
    content.request.messages = {{"user", "GBK \xc4\xe3"}};
    EXPECT_EQ(content.recover(), "!" + unbuildable);
    EXPECT_TRUE(content.vendor.requests().empty());

    VendorTask file_name;
    // Here the message is valid and the bad bytes are in the attachment's file name, which is
    // written into the body as well.
    EXPECT_EQ(file_name.call({{"\xc4\xe3.pdf", "application/pdf", "%PDF"}}), "!" + unbuildable);
    EXPECT_TRUE(file_name.vendor.requests().empty());
}

// The deadline covers both attempts and the pause between them.
TEST(ModelCall, OverallDeadline) {
    // The wording is fixed: it names 180 seconds even though the tests set a deadline of 400 ms.
    const std::string deadline_text =
        "!网络错误: NET_TIMEOUT · m-1：本次生成等待已超过 180 秒，任务已停止等待。可稍后重试或切换分析模型；未自动重新生成";
    struct Case {
        const char* what;
        std::vector<test::FakeReply> script;
    };
    // The first service stays silent for 800 ms, past the 400 ms allowed. In the second case the
    // 503 arrives after 150 ms, which leaves the retry about 250 ms for an answer that takes 800.
    const std::vector<Case> cases = {
        {"silent service", {{200, answer_ok, {}, std::chrono::milliseconds(800)}}},
        {"slow retry", {{503, "{}", {}, std::chrono::milliseconds(150)}, {200, answer_ok, {}, std::chrono::milliseconds(800)}}},
    };
    for (const auto& c : cases) {
        VendorTask task;
        task.vendor.script(c.script);
        task.options.deadline = std::chrono::milliseconds(400);
        EXPECT_EQ(task.call(), deadline_text) << c.what;
        EXPECT_LE(task.request.context->requests_sent(), 2) << c.what;
    }
}

}  // namespace
}  // namespace qalo
