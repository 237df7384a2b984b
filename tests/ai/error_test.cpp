/*
 * Checks the wording of AI errors and the request budget that a task's context keeps. The budget
 * tests spend units on a fresh context in a fixed order and compare each result with success or a
 * refusal text. Both ways of spending are covered: the caller naming the unit, and the context
 * choosing it. Because the context remembers what was spent, the order of steps within a case
 * matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai/error.hpp"

namespace qalo {
namespace {

// Returns an empty string when the unit was taken and the message when it was refused. The
// counters are copied first so that a refusal can be shown to leave both unchanged.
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
    // Texts go into JSON replies, so foreign bytes become U+FFFD.
    EXPECT_STREQ(AiError::api("GBK \xc4\xe3!").what(), "API 错误: GBK \xef\xbf\xbd\xef\xbf\xbd!");
    // message() lacks the prefix that what() adds. The single bad byte becomes the three bytes of
    // U+FFFD.
    EXPECT_EQ(AiError::network("\xff").message(), "\xef\xbf\xbd");
}

TEST(RequestContext, BudgetOfThreeWithOneFollowUp) {
    const std::string spent = "本次任务已达到请求次数上限";
    const std::string repaired = "本次任务已经尝试过格式修复";
    struct Case {
        const char* what;
        std::vector<std::pair<RequestUnit, std::string>> steps;
    };
    // Three units fit, of which one may be a follow-up. In the second case First and FollowUp
    // leave one unit: another FollowUp is refused as the second of its kind, but costs nothing, so
    // the Retry still fits. In the last case both limits are reached and the request limit
    // supplies the text.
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

// The kind of an attempt is decided where it is spent: first, then follow-up, unless a retry.
TEST(RequestContext, AttemptBudgetDecidesTheKindWhereItSpends) {
    struct Step {
        bool retry;
        std::string outcome;  // "first", "retry", "follow-up" or the refusal
    };
    const auto name = [](RequestUnit u) {
        return u == RequestUnit::First ? "first" : u == RequestUnit::Retry ? "retry" : "follow-up";
    };
    // In the last row the opening retry already counts as a request, so the next attempt is a
    // follow-up and not a first.
    const std::vector<std::vector<Step>> cases = {
        {{false, "first"}, {true, "retry"}, {false, "follow-up"}, {true, "本次任务已达到请求次数上限"}},
        {{false, "first"}, {false, "follow-up"}, {false, "本次任务已经尝试过格式修复"}, {true, "retry"}},
        {{true, "retry"}, {false, "follow-up"}},
    };
    for (const auto& steps : cases) {
        const auto context = new_model_request_context();
        for (const auto& [retry, expected] : steps) {
            std::string got;
            try {
                got = name(context->take_attempt_budget(retry));
            } catch (const AiError& e) {
                got = e.message();
            }
            EXPECT_EQ(got, expected);
        }
    }
}

// Two first attempts of one task racing: exactly one of them is the first.
TEST(RequestContext, ConcurrentAttemptsShareOneFirst) {
    for (int round = 0; round < 200; ++round) {
        const auto context = new_model_request_context();
        std::atomic<int> ready{0};
        RequestUnit kinds[2];
        const auto take = [&](int i) {
            // Each thread reports in and spins until both have arrived, so that the two calls
            // overlap as closely as possible.
            ++ready;
            while (ready < 2) {
            }
            kinds[i] = context->take_attempt_budget(false);
        };
        std::thread a(take, 0);
        std::thread b(take, 1);
        a.join();
        b.join();
        // Different kinds together with one counted follow-up mean the pair is one First and one
        // FollowUp, in either order.
        ASSERT_NE(kinds[0], kinds[1]) << round;
        ASSERT_EQ(context->follow_ups_sent(), 1) << round;
    }
}

TEST(RequestContext, EachTaskGetsItsOwnSession) {
    const auto a = new_model_request_context();
    const auto b = new_model_request_context();
    EXPECT_TRUE(a->session_id().starts_with("qalo-desktop-"));
    // The prefix has 13 characters and the part after it 36.
    EXPECT_EQ(a->session_id().size(), 13u + 36u);
    EXPECT_NE(a->session_id(), b->session_id());
}

}  // namespace
}  // namespace qalo
