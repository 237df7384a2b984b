/*
 * Writes a structured-output request into a model call's body, in the place and shape each
 * protocol expects. A caller builds an OutputFormat with a factory, and apply_output_format checks
 * it before it touches the body.
 */
#include "ai/output_format.hpp"

#include "ai/output_error.hpp"
#include "util/utf8.hpp"

namespace qalo {

OutputFormat OutputFormat::json_object() { return {Kind::JsonObject, {}, nullptr}; }

// The schema sits behind a shared pointer to const, so copies of the format share one schema that
// none can alter through it.
OutputFormat OutputFormat::json_schema(std::string name, Json schema) {
    return {Kind::JsonSchema, std::move(name), std::make_shared<const Json>(std::move(schema))};
}

void apply_output_format(std::string_view protocol, Json& body, const OutputFormat& format) {
    switch (format.kind) {
        case OutputFormat::Kind::None:
        case OutputFormat::Kind::Text: return;
        case OutputFormat::Kind::JsonObject:
            if (protocol != "chat_completions") {
                throw AiOutputError("AI_OUTPUT_FORMAT_UNSUPPORTED", "当前协议没有启用 JSON Object 参数");
            }
            body["response_format"] = Json{{"type", "json_object"}};
            return;
        case OutputFormat::Kind::JsonSchema: break;
    }
    // Checked before the protocol, so a bad schema reports INVALID even when the protocol is
    // unsupported too. The name is required for every protocol, including anthropic_messages,
    // which doesn't send it.
    if (trim_white_space(format.name).empty() || !format.schema || !format.schema->is_object()) {
        throw AiOutputError("AI_OUTPUT_FORMAT_INVALID", "结构化输出名称或 Schema 无效");
    }
    const Json& schema = *format.schema;
    if (protocol == "chat_completions") {
        body["response_format"] = Json{{"type", "json_schema"},
                                       {"json_schema", {{"name", format.name}, {"strict", true}, {"schema", schema}}}};
    } else if (protocol == "responses") {
        // Only the `format` member is set, so other members already under `text` stay.
        body["text"]["format"] = Json{{"type", "json_schema"}, {"name", format.name}, {"strict", true}, {"schema", schema}};
    } else if (protocol == "anthropic_messages") {
        body["output_config"]["format"] = Json{{"type", "json_schema"}, {"schema", schema}};
    } else {
        throw AiOutputError("AI_OUTPUT_FORMAT_UNSUPPORTED", "当前模型协议不支持结构化输出参数");
    }
}

}  // namespace qalo
