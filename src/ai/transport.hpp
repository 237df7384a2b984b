#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai/adapters.hpp"

// One model request over the wire (libcurl): headers, request budget, one retry on
// connect failures, 408 and 5xx, the 4 MiB answer cap and the NET_ error texts.
namespace qalo {

inline constexpr std::size_t model_response_cap = 4 * 1024 * 1024;

struct TransportOptions {
    std::chrono::milliseconds total_timeout{180'000};
    std::chrono::milliseconds connect_timeout{12'000};
    std::chrono::milliseconds retry_pause{250};
    // The model call's overall deadline, over both attempts and the pause; once it
    // passes the request is abandoned with the deadline's NET_TIMEOUT text.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The answer parsed as JSON. Throws AiError; a key never enters its text.
Json send_model_request(std::string_view url, Json body, const ProviderConnection& connection,
                        const ProviderModel& model, std::string_view api_key, ModelRequestContext& context,
                        const TransportOptions& options = {});

// Newlines, auth headers, bearer tokens and anything after "api_key" removed; 200 characters.
std::string redact_for_display(std::string_view text);

}  // namespace qalo
