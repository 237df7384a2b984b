#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

// Reading a protocol's answer: the finish state, the text and the response record.
namespace qalo {

struct ModelResponse {
    std::string text;
    std::string model;
    std::optional<std::string> response_id;
    std::optional<Json> usage;
    bool finish_reason_missing = false;
};

// True when the answer carried no finish reason. Throws AiError (Api or OutputLimit).
bool check_finish_state(const Json& answer, std::string_view protocol);

// The finish state first, then the text. Throws AiError.
ModelResponse parse_model_response(const Json& answer, std::string_view protocol, std::string_view model_id);

}  // namespace qalo
