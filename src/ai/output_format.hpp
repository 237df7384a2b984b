#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "util/json.hpp"

// The structured-output request of one model call and its wire form per protocol.
namespace qalo {

struct OutputFormat {
    // None and Text ask for nothing; the body stays as it is.
    enum class Kind { None, Text, JsonObject, JsonSchema };
    Kind kind = Kind::None;
    std::string name;                    // JsonSchema only
    std::shared_ptr<const Json> schema;  // JsonSchema only

    static OutputFormat json_object();
    static OutputFormat json_schema(std::string name, Json schema);
};

// Adds the protocol's structured-output member to the body. Throws AiOutputError
// (AI_OUTPUT_FORMAT_INVALID, AI_OUTPUT_FORMAT_UNSUPPORTED).
void apply_output_format(std::string_view protocol, Json& body, const OutputFormat& format);

}  // namespace qalo
