#include "ai/model_call.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qalo {

std::variant<ModelResponse, std::string> call_with_output_recovery(const ModelRequest& request,
                                                                  OutputTokenBudget budget,
                                                                  const ModelCallFn& call) {
    ModelRequest copy = request;
    const std::uint32_t first = budget.initial;
    copy.max_output_tokens = first;
    try {
        return call(copy);
    } catch (const AiError& e) {
        if (e.kind() != AiError::Kind::OutputLimit) return std::string(e.what());
    }
    const std::uint64_t doubled = std::uint64_t{first} * 2;
    const std::uint32_t raised =
        doubled > UINT32_MAX ? budget.ceiling : static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, budget.ceiling));
    if (raised <= first) {
        return fmt::format("模型输出额度已用尽，已达到本次可用上限 {}，未保存不完整结果（AI_OUTPUT_LIMIT）", budget.ceiling);
    }
    copy.max_output_tokens = raised;
    try {
        return call(copy);
    } catch (const AiError& e) {
        if (e.kind() == AiError::Kind::OutputLimit) {
            return fmt::format("已将输出上限从 {} 提高至 {} 并自动恢复一次，输出仍不完整，未保存结果（AI_OUTPUT_LIMIT）", first, raised);
        }
        return fmt::format("输出恢复未完成，未保存结果：{}", e.what());
    }
}

}  // namespace qalo
