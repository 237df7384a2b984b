#include <gtest/gtest.h>

#include "ai/error.hpp"
#include "ai/model_call.hpp"

namespace qalo {
namespace {

// Scripted answers per call: "" succeeds, "limit" runs out of output tokens, other text fails as Api.
struct ScriptedCalls {
    std::vector<std::string> script;
    std::vector<std::uint32_t> limits;

    ModelResponse operator()(const ModelRequest& r) {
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
        request.max_output_tokens = 5;
        const auto result = call_with_output_recovery(request, {c.initial, c.ceiling}, std::ref(calls));
        const std::string got = std::holds_alternative<ModelResponse>(result) ? "ok" : std::get<std::string>(result);
        EXPECT_EQ(got, c.outcome) << c.initial;
        EXPECT_EQ(calls.limits, c.limits) << c.initial;
        EXPECT_EQ(request.max_output_tokens, 5u) << "the caller's request changed";
    }
}

}  // namespace
}  // namespace qalo
