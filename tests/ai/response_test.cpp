/*
 * Feeds literal provider answers to parse_model_response and checks the text, the failure or the
 * record fields that come out. The first test reduces each answer to one string through a helper,
 * so successes, refusals and cut-off output share a table across the protocols. The second looks
 * at the fields beside the text, mainly to keep absent, null and empty values apart.
 */
#include <gtest/gtest.h>

#include "ai/error.hpp"
#include "ai/response.hpp"

namespace qalo {
namespace {

// Shared by all protocols: an explicit refusal and a content filter stop must give this same
// message.
const std::string refused = "模型未提供此内容，本次已停止；未进行格式修复或重复生成";
// Expected for finish states that are neither normal nor given a message of their own, such as a
// tool call.
const std::string incomplete = "模型未完成本次生成，未保存结果；接口未返回可恢复的输出截断标记（AI_GENERATION_INCOMPLETE）";
// Stands for the error kind, not for a message, so the wording of the limit error is not pinned.
// It lacks the "!" that marks the other failures.
const std::string limit = "<limit>";

// The text, or "!" and the failure's message (limit for OutputLimit).
std::string outcome(std::string_view protocol, const char* answer) {
    try {
        // The third argument is the requested model's name; it has no effect on the text compared
        // here.
        return parse_model_response(Json::parse(answer), protocol, "m-req").text;
    } catch (const AiError& e) {
        return e.kind() == AiError::Kind::OutputLimit ? limit : "!" + e.message();
    }
}

TEST(ModelResponseParsing, TextAndFinishStatePerProtocol) {
    struct Case { const char* protocol; const char* answer; std::string expected; };
    // The finish state outranks the text: "full" with reason "length" is still a limit, and a
    // context overflow is reported as such although the choice has no message. A refusal also wins
    // over content beside it. When chat content is blank, the choice's own "text" is used; if only
    // reasoning is present, that gets its own error. Responses reads "output_text" or joins the
    // output parts, and anthropic joins only blocks of type "text", so a thinking block with text
    // does not count.
    const std::vector<Case> cases = {
        {"chat_completions", R"({"choices":[{"finish_reason":"stop","message":{"content":" hi "}}]})", " hi "},
        {"chat_completions", R"({"choices":[{"finish_reason":"length","message":{"content":"full"}}]})", limit},
        {"chat_completions", R"({"choices":[{"finish_reason":"stop","message":{"content":[{"text":"ab"},{"text":"cd"}]}}]})", "abcd"},
        {"chat_completions", R"({"choices":[{"finish_reason":"stop","message":{"content":"  "},"text":"t"}]})", "t"},
        {"chat_completions", R"({"choices":[{"finish_reason":"stop","message":{"content":[{"text":{"value":"v"}}]}}]})", "v"},
        {"chat_completions", R"({"choices":[{"finish_reason":"stop","message":{"content":"x","refusal":"no"}}]})", "!" + refused},
        {"chat_completions", R"({"choices":[{"finish_reason":"content_filter","message":{"content":"x"}}]})", "!" + refused},
        {"chat_completions", R"({"choices":[{"finish_reason":"stop","message":{"content":"","reasoning_content":"r"}}]})",
         "!模型只返回了推理过程，没有给出最终正文；请提高输出上限或更换模型"},
        {"chat_completions", R"({"choices":[{"finish_reason":"stop","message":{}}]})", "!模型响应中没有可用正文（content）"},
        {"chat_completions", R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"x"}}]})", "!" + incomplete},
        {"chat_completions", R"({"choices":[{"finish_reason":"aborted","message":{"content":"x"}}]})",
         "!模型服务中断或取消了生成，未保存结果；请稍后重试（AI_GENERATION_INTERRUPTED）"},
        {"chat_completions", R"({"choices":[{"finish_reason":"model_context_window_exceeded"}]})",
         "!模型上下文容量不足，未保存结果；请缩小本次整理范围或选择更大上下文的模型（AI_CONTEXT_LIMIT）"},
        {"responses", R"({"status":"completed","output_text":"o"})", "o"},
        {"responses", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})", limit},
        {"responses", R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})", "!" + refused},
        {"responses", R"({"status":"incomplete","incomplete_details":{"reason":"other"}})", "!" + incomplete},
        {"responses", R"({"status":"completed","output":[{"type":"reasoning"},{"content":[{"text":"a"},{"text":"b"}]}]})", "ab"},
        {"responses", R"({"status":"completed","output":[{"content":[{"type":"refusal","refusal":"x"}]}]})", "!" + refused},
        {"responses", R"({"status":"completed","output":[]})", "!Responses 响应缺少 output_text 或 output[].content[].text"},
        {"anthropic_messages", R"({"stop_reason":"end_turn","content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]})", "ab"},
        {"anthropic_messages", R"({"stop_reason":"max_tokens","content":[{"type":"text","text":"a"}]})", limit},
        {"anthropic_messages", R"({"stop_reason":"end_turn","content":[{"type":"thinking","text":"a"}]})", "!Anthropic 响应缺少 content[].text"},
        {"anthropic_messages", R"({"stop_reason":"tool_use","content":[{"type":"text","text":"a"}]})", "!" + incomplete},
        {"gemini", R"({})", "!未知模型协议: gemini"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.protocol, c.answer), c.expected) << c.protocol << " " << c.answer;
}

TEST(ModelResponseParsing, RecordFields) {
    const auto missing = parse_model_response(
        Json::parse(R"({"id":"r1","model":"","usage":null,"choices":[{"message":{"content":"x"}}]})"), "chat_completions", "m-req");
    // A missing finish reason does not fail the parse; it is only recorded, and the text is still
    // returned.
    EXPECT_TRUE(missing.finish_reason_missing);
    EXPECT_EQ(missing.model, "");
    EXPECT_EQ(missing.response_id, "r1");
    // A null usage member is kept as JSON null, distinct from no usage at all, which the second
    // answer shows.
    ASSERT_TRUE(missing.usage.has_value());
    EXPECT_TRUE(missing.usage->is_null());

    const auto plain = parse_model_response(Json::parse(R"({"id":5,"stop_reason":"end_turn","content":[{"type":"text","text":"x"}]})"),
                                            "anthropic_messages", "m-req");
    EXPECT_FALSE(plain.finish_reason_missing);
    // The answer names no model, so the requested name is used; the empty name above was kept
    // because it was present.
    EXPECT_EQ(plain.model, "m-req");
    // A numeric id is ignored, not converted to text.
    EXPECT_FALSE(plain.response_id.has_value());
    EXPECT_FALSE(plain.usage.has_value());
}

}  // namespace
}  // namespace qalo
