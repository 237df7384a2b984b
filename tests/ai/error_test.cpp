#include <gtest/gtest.h>

#include "ai/error.hpp"

namespace qalo {
namespace {

std::string refusal(ModelRequestContext& context, RequestUnit unit) {
    const auto before = std::pair(context.requests_sent(), context.follow_ups_sent());
    try {
        context.take_request_budget(unit);
        return "";
    } catch (const AiError& e) {
        EXPECT_EQ(e.kind(), AiError::Kind::Api);
        EXPECT_EQ(std::pair(context.requests_sent(), context.follow_ups_sent()), before) << "a refusal spent a unit";
        return e.message();
    }
}

TEST(AiError, DisplayTexts) {
    EXPECT_STREQ(AiError::config("x").what(), "配置错误: x");
    EXPECT_STREQ(AiError::credential("x").what(), "凭据存储错误: x");
    EXPECT_STREQ(AiError::network("x").what(), "网络错误: x");
    EXPECT_STREQ(AiError::api("x").what(), "API 错误: x");
    EXPECT_EQ(format_ai_error(AiError::output_limit()), "模型输出额度已用尽，结果不完整，未写入工作台（AI_OUTPUT_LIMIT）");
}

TEST(RequestContext, BudgetOfThreeWithOneFollowUp) {
    const std::string spent = "本次任务已达到请求次数上限";
    const std::string repaired = "本次任务已经尝试过格式修复";
    struct Case {
        const char* what;
        std::vector<std::pair<RequestUnit, std::string>> steps;
    };
    const std::vector<Case> cases = {
        {"first, retry, follow-up, then nothing",
         {{RequestUnit::First, ""}, {RequestUnit::Retry, ""}, {RequestUnit::FollowUp, ""},
          {RequestUnit::Retry, spent}, {RequestUnit::First, spent}}},
        {"second follow-up refused, retry still taken",
         {{RequestUnit::First, ""}, {RequestUnit::FollowUp, ""}, {RequestUnit::FollowUp, repaired},
          {RequestUnit::Retry, ""}}},
        {"request limit is tested first",
         {{RequestUnit::First, ""}, {RequestUnit::FollowUp, ""}, {RequestUnit::Retry, ""},
          {RequestUnit::FollowUp, spent}}},
    };
    for (const Case& t : cases) {
        const auto context = new_model_request_context();
        for (const auto& [unit, expected] : t.steps) EXPECT_EQ(refusal(*context, unit), expected) << t.what;
    }
}

TEST(RequestContext, EachTaskGetsItsOwnSession) {
    const auto a = new_model_request_context();
    const auto b = new_model_request_context();
    EXPECT_TRUE(a->session_id().starts_with("qalo-desktop-"));
    EXPECT_EQ(a->session_id().size(), 13u + 36u);
    EXPECT_NE(a->session_id(), b->session_id());
}

}  // namespace
}  // namespace qalo
