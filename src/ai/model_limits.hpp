#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ai/adapters.hpp"
#include "ai/provider.hpp"

// What a model's declared capabilities allow one call: which attached files may go
// to it, and how many output tokens to ask for. Pure functions of their inputs.
namespace qalo {

inline constexpr std::uint64_t default_file_limit = 20ull * 1024 * 1024;
inline constexpr std::uint64_t largest_file_limit = 24ull * 1024 * 1024;
inline constexpr std::uint64_t attachment_batch_limit = 24ull * 1024 * 1024;

struct TokenLimits {
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> max_input_tokens;
    std::optional<std::uint32_t> max_output_tokens;
};

struct OutputTokenBudget {
    std::uint32_t initial = 0;
    std::uint32_t ceiling = 0;
};

// Throws AiError::config with the refusal; the texts say the material itself was kept.
void check_attachment_support(const ProviderModel& model, std::string_view media_type, std::uint64_t size);
// Each file in order, then the total.
void check_attachment_batch(const ProviderModel& model, const std::vector<ModelAttachment>& attachments);

TokenLimits read_model_token_limits(const ProviderModel& model);
OutputTokenBudget plan_output_token_budget(const ProviderConnection& connection, const ProviderModel& model,
                                           std::optional<std::uint32_t> requested);

}  // namespace qalo
