#pragma once
#include <cstdint>
#include <functional>
#include <variant>

#include "ai/adapters.hpp"
#include "ai/response.hpp"

// The output-limit recovery every AI task goes through: one call with the planned
// limit, and when the model ran out of output tokens one more with a raised limit.
namespace qalo {

struct OutputTokenBudget {
    std::uint32_t initial = 0;
    std::uint32_t ceiling = 0;
};

// One model call with the request as given; throws AiError.
using ModelCallFn = std::function<ModelResponse(const ModelRequest&)>;

// The response, or the display text of the failure. The caller's request is not changed.
std::variant<ModelResponse, std::string> call_with_output_recovery(const ModelRequest& request,
                                                                  OutputTokenBudget budget,
                                                                  const ModelCallFn& call);

}  // namespace qalo
