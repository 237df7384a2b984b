#pragma once
#include <optional>

#include "util/coded_error.hpp"

namespace qalo::testing {

// The coded failure a step throws as type E, or none when it passes.
template <typename E = Refusal, typename F>
std::optional<CodedError> coded_failure_of(F&& step) {
    try {
        step();
    } catch (const E& failure) {
        return CodedError(failure);
    }
    return std::nullopt;
}

}  // namespace qalo::testing
