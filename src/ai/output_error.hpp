#pragma once
#include "util/coded_error.hpp"

namespace qalo {

// A failure of model output against its contract: a fixed AI_ code and the
// sentence users see.
class AiOutputError : public CodedError {
public:
    using CodedError::CodedError;
};

}  // namespace qalo
