#pragma once
#include "util/coded_error.hpp"

namespace qalo {

// A failure of model output against its contract: a fixed AI_ code and the
// sentence users see, which is also its value `detail` unless it names values of its
// own (a code may have several sentences).
class AiOutputError : public CodedError {
public:
    AiOutputError(std::string_view code, std::string message) : CodedError(code, message, {{"detail", message}}) {}
    AiOutputError(std::string_view code, std::string message, ErrorParams params)
        : CodedError(code, std::move(message), std::move(params)) {}
};

}  // namespace qalo
