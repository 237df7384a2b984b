/*
 * Turns one parsed answer of the chat_completions, responses or anthropic_messages protocol into a
 * ModelResponse. check_finish_state looks at the protocol's own finish field and throws for a
 * refused, cut-off or interrupted answer, so partial text does not go on as a result. Then one
 * reader per protocol collects the text and throws AiError when it finds none. The model name, id
 * and usage are filled in last, and a missing id or usage is no error.
 */
#include "ai/response.hpp"

#include <fmt/format.h>

#include "ai/adapters.hpp"
#include "ai/error.hpp"

namespace qalo {
namespace {

// The result points into `value`, so it is good only while that value lives and stays unchanged.
// The contains() test must come first, because a const lookup cannot create a missing path.
const Json* at_pointer(const Json& value, const char* pointer) {
    const Json::json_pointer p(pointer);
    return value.contains(p) ? &value[p] : nullptr;
}

std::optional<std::string> string_at(const Json& value, const char* pointer) {
    const Json* v = at_pointer(value, pointer);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// A refusal can sit outside the finish field: chat puts it in message.refusal, where null means
// none, and Responses uses a content part of type "refusal". So a Responses answer with status
// "completed" can still be a refusal.
bool has_refusal_marker(const Json& answer) {
    if (const Json* r = at_pointer(answer, "/choices/0/message/refusal"); r && !r->is_null()) return true;
    if (answer.is_object() && answer.contains("output") && answer["output"].is_array()) {
        for (const auto& item : answer["output"]) {
            if (!item.is_object() || !item.contains("content") || !item["content"].is_array()) continue;
            for (const auto& part : item["content"]) {
                if (part.is_object() && part.contains("type") && part["type"] == "refusal") return true;
            }
        }
    }
    return false;
}

std::string chat_text(const Json& answer) {
    if (const Json* c = at_pointer(answer, "/choices/0/message/content")) {
        if (auto t = content_text(*c)) return *t;
    }
    if (const Json* c = at_pointer(answer, "/choices/0/text")) {
        if (auto t = content_text(*c)) return *t;
    }
    // Checked last, so reasoning only selects a clearer error text and is not returned as the
    // answer.
    if (const Json* r = at_pointer(answer, "/choices/0/message/reasoning_content"); r && !r->is_null()) {
        throw AiError::api("模型只返回了推理过程，没有给出最终正文；请提高输出上限或更换模型");
    }
    throw AiError::api("模型响应中没有可用正文（content）");
}

std::string responses_text(const Json& answer) {
    // A non-empty output_text wins and `output` is not read, so text present in both places is not
    // doubled.
    if (auto t = string_at(answer, "/output_text"); t && !t->empty()) return *t;
    if (answer.contains("output") && answer["output"].is_array()) {
        std::string joined;
        for (const auto& part : output_part_texts(answer["output"])) joined += part;
        if (!joined.empty()) return joined;
    }
    throw AiError::api("Responses 响应缺少 output_text 或 output[].content[].text");
}

std::string anthropic_text(const Json& answer) {
    std::string joined;
    if (answer.contains("content") && answer["content"].is_array()) {
        for (const auto& block : answer["content"]) {
            if (block.is_object() && block.contains("type") && block["type"] == "text" && block.contains("text") &&
                block["text"].is_string()) {
                // Blocks join in order with no separator: text "A", a block of another type, text
                // "B" gives "AB".
                joined += block["text"].get<std::string>();
            }
        }
    }
    if (joined.empty()) throw AiError::api("Anthropic 响应缺少 content[].text");
    return joined;
}

}  // namespace

bool check_finish_state(const Json& answer, std::string_view protocol) {
    const auto refusal = [] { return AiError::api("模型未提供此内容，本次已停止；未进行格式修复或重复生成"); };
    std::optional<std::string> reason;
    if (answer.is_object()) {
        if (protocol == "chat_completions") reason = string_at(answer, "/choices/0/finish_reason");
        else if (protocol == "responses") reason = string_at(answer, "/status");
        else if (protocol == "anthropic_messages") reason = string_at(answer, "/stop_reason");
    }
    const auto incomplete = answer.is_object() ? string_at(answer, "/incomplete_details/reason") : std::nullopt;
    // The refusal checks stand before the missing-reason return, so a refusal that carries no
    // finish reason still throws.
    if (answer.is_object() && has_refusal_marker(answer)) throw refusal();
    if (reason == "refusal" || reason == "content_filter") throw refusal();
    if (protocol == "responses" && incomplete == "content_filter") throw refusal();
    // A null or non-string reason counts as missing too. An empty string does not: it matches no
    // case below and ends in the last throw.
    if (!reason) return true;
    const std::string& r = *reason;
    // Responses needs both fields: status "incomplete" with detail "max_output_tokens" is the
    // output limit, while "incomplete" with another detail falls through to the last throw.
    if ((protocol == "chat_completions" && r == "length") || (protocol == "anthropic_messages" && r == "max_tokens") ||
        (protocol == "responses" && r == "incomplete" && incomplete == "max_output_tokens")) {
        throw AiError::output_limit();
    }
    if (r == "stop" || r == "end_turn" || r == "completed" || r == "stop_sequence") return false;
    if (r == "failed" || r == "aborted" || r == "cancelled" || r == "insufficient_system_resource") {
        throw AiError::api("模型服务中断或取消了生成，未保存结果；请稍后重试（AI_GENERATION_INTERRUPTED）");
    }
    if (r == "model_context_window_exceeded") {
        throw AiError::api("模型上下文容量不足，未保存结果；请缩小本次整理范围或选择更大上下文的模型（AI_CONTEXT_LIMIT）");
    }
    // Any unlisted reason lands here, for example "tool_calls" from a chat model, so a new value
    // stops the call instead of passing as finished.
    throw AiError::api("模型未完成本次生成，未保存结果；接口未返回可恢复的输出截断标记（AI_GENERATION_INCOMPLETE）");
}

ModelResponse parse_model_response(const Json& answer, std::string_view protocol, std::string_view model_id) {
    if (protocol != "chat_completions" && protocol != "responses" && protocol != "anthropic_messages") {
        throw AiError::config(fmt::format("未知模型协议: {}", protocol));
    }
    ModelResponse response;
    response.finish_reason_missing = check_finish_state(answer, protocol);
    if (protocol == "chat_completions") response.text = chat_text(answer);
    else if (protocol == "responses") response.text = responses_text(answer);
    else response.text = anthropic_text(answer);
    response.model = reply_model_name(answer, model_id);
    if (answer.is_object()) {
        response.response_id = string_at(answer, "/id");
        if (answer.contains("usage")) response.usage = answer["usage"];
    }
    return response;
}

}  // namespace qalo
