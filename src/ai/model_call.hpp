#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/adapters.hpp"
#include "ai/model_limits.hpp"
#include "ai/response.hpp"
#include "ai/transport.hpp"

// The one model call every AI feature makes: provider, key, request body, transport
// and reply parsing under an overall deadline, and the output-limit recovery around it.
// Blocking; run it on the async pool with no database lock held.
namespace qalo {

struct ModelCallOptions {
    std::chrono::milliseconds deadline{180'000};
    TransportOptions transport;  // its own deadline is set from the one above
};

// One protocol request: URL, body, send, judge the answer. Throws AiError.
ModelResponse run_protocol_request(const ProviderConnection& connection, const ProviderModel& model,
                                   std::string_view api_key, const ModelRequest& request,
                                   const std::vector<ModelAttachment>& attachments, const TransportOptions& transport);

// The endpoint and attachment checks, then one protocol request under the deadline. Throws AiError.
ModelResponse run_adapter_request(const ProviderConnection& connection, const ProviderModel& model,
                                  std::string_view api_key, const ModelRequest& request,
                                  const std::vector<ModelAttachment>& attachments, const ModelCallOptions& options = {});

// The isolated-mode base-URL check, then run_adapter_request without attachments. Throws AiError.
ModelResponse call_model(const ProviderConnection& connection, const ProviderModel& model, std::string_view api_key,
                         const ModelRequest& request, const ModelCallOptions& options = {});

// The entry point of every AI task: the planned output budget, and one retry with a
// raised limit after an output-limit answer. The response, or the failure's text.
std::variant<ModelResponse, std::string> call_model_with_output_recovery(const ProviderConnection& connection,
                                                                         const ProviderModel& model,
                                                                         std::string_view api_key,
                                                                         const ModelRequest& request,
                                                                         const ModelCallOptions& options = {});

// One model call with the request as given; throws AiError.
using ModelCallFn = std::function<ModelResponse(const ModelRequest&)>;

// The recovery itself, over any call. The caller's request is not changed.
std::variant<ModelResponse, std::string> call_with_output_recovery(const ModelRequest& request,
                                                                  OutputTokenBudget budget,
                                                                  const ModelCallFn& call);

}  // namespace qalo
