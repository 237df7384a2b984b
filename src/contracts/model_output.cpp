/*
 * Turns a raw model reply into a JSON document through gates in a fixed order: byte size, fence
 * and parse, then nesting, with a separate error for each.
 */
#include "contracts/model_output.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "contracts/code_fence.hpp"

namespace qalo {

AiOutputError output_too_large() { return {"AI_OUTPUT_TOO_LARGE", "模型输出超过 2 MiB，已保留任务供分段继续处理"}; }
AiOutputError output_invalid_json() { return {"AI_OUTPUT_INVALID_JSON", "模型没有返回可验证的 JSON"}; }
AiOutputError output_too_deep() { return {"AI_OUTPUT_TOO_DEEP", "模型输出结构过深，无法安全读取"}; }
AiOutputError output_schema_mismatch() { return {"AI_OUTPUT_SCHEMA_MISMATCH", "模型输出字段与当前阅读格式不一致"}; }

// Recurses once per level: {"a":[1]} gives 3, one each for object, array and number.
std::size_t json_depth(const Json& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const Json& member : value) deepest = std::max(deepest, json_depth(member));
    }
    return 1 + deepest;
}

JsonDocument read_model_json(std::string_view reply) {
    if (reply.size() > model_output_max_bytes) throw output_too_large();
    const std::string text = strip_code_fence(reply);
    // Model replies refuse 128 nested containers in the reader itself, one below the
    // limit of other outside files.
    JsonReadOptions options;
    options.max_depth = outside_json_max_depth - 1;
    std::optional<JsonDocument> document;
    try {
        document.emplace(read_outside_json(text, options));
    } catch (const JsonReadError&) {
        throw output_invalid_json();
    }
    // The scalar counts as a level: 63 arrays around a number pass, 64 do not. At 128 arrays the
    // parse has already failed as invalid JSON.
    if (json_depth(document->root()) > model_output_max_depth) throw output_too_deep();
    return std::move(*document);
}

}  // namespace qalo
