/*
 * Carries a model request from connection and model settings to a parsed response. The layers
 * nest: recovery calls call_model, which checks the base URL, then the adapter step checks
 * endpoint and attachments and fixes the deadline, and the protocol step builds, sends and parses.
 * The inner layers report failure by throwing AiError. Only the recovery layer turns such errors
 * into text, after at most one further attempt with a larger output limit.
 */
#include "ai/model_call.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/api_keys.hpp"
#include "ai/url.hpp"

namespace qalo {

ModelResponse run_protocol_request(const ProviderConnection& connection, const ProviderModel& model,
                                   std::string_view api_key, const ModelRequest& request,
                                   const std::vector<ModelAttachment>& attachments, const TransportOptions& transport) {
    const std::string& protocol = model.protocol;
    // Protocol and context are checked before any body is built; the context must exist because it
    // is dereferenced for the send.
    if (!canonical_endpoint_path(protocol)) throw AiError::config(fmt::format("未知模型协议: {}", protocol));
    if (!request.context) throw AiError::config("请求上下文不可用");
    const std::string url = build_model_endpoint_url(connection, model);
    Json body = build_model_request_body(protocol, request, attachments);
    const Json answer = send_model_request(url, std::move(body), connection, model, api_key, *request.context, transport);
    return parse_model_response(answer, protocol, model.model_id);
}

// The URL is built once only for its checks and thrown away, so a bad endpoint is reported before
// the attachments are examined. run_protocol_request builds it again for use.
ModelResponse run_adapter_request(const ProviderConnection& connection, const ProviderModel& model,
                                  std::string_view api_key, const ModelRequest& request,
                                  const std::vector<ModelAttachment>& attachments, const ModelCallOptions& options) {
    (void)build_model_endpoint_url(connection, model);
    check_attachment_batch(model, attachments);
    TransportOptions transport = options.transport;
    // Replaces any deadline the caller put into options.transport. The time starts after the
    // checks, and each recovery attempt passes through here, so the second one gets a fresh 180
    // seconds by default, not the remainder.
    transport.deadline = std::chrono::steady_clock::now() + options.deadline;
    return run_protocol_request(connection, model, api_key, request, attachments, transport);
}

ModelResponse call_model(const ProviderConnection& connection, const ProviderModel& model, std::string_view api_key,
                         const ModelRequest& request, const ModelCallOptions& options) {
    // Comes first, so in isolated test mode a base URL that isn't loopback throws before anything
    // is sent.
    check_isolated_base_url(connection.base_url);
    return run_adapter_request(connection, model, api_key, request, {}, options);
}

std::variant<ModelResponse, std::string> call_model_with_output_recovery(const ProviderConnection& connection,
                                                                         const ProviderModel& model,
                                                                         std::string_view api_key,
                                                                         const ModelRequest& request,
                                                                         const ModelCallOptions& options) {
    // Planned outside the recovery's try blocks, so an exception from the planning reaches the
    // caller and is not returned as text.
    const OutputTokenBudget budget = plan_output_token_budget(connection, model, request.max_output_tokens);
    return call_with_output_recovery(request, budget, [&](const ModelRequest& attempt) {
        return call_model(connection, model, api_key, attempt, options);
    });
}

std::variant<ModelResponse, std::string> call_with_output_recovery(const ModelRequest& request,
                                                                  OutputTokenBudget budget,
                                                                  const ModelCallFn& call) {
    ModelRequest copy = request;
    const std::uint32_t first = budget.initial;
    copy.max_output_tokens = first;
    try {
        return call(copy);
    } catch (const AiError& e) {
        // Only an exhausted output limit is worth a larger one; any other AiError ends the task
        // with its display text.
        if (e.kind() != AiError::Kind::OutputLimit) return std::string(e.what());
    }
    // Doubled in 64 bits, since 3,000,000,000 * 2 would wrap in 32. The result is capped by the
    // ceiling: 4096 with ceiling 6000 gives 6000, with ceiling 16384 it gives 8192.
    const std::uint64_t doubled = std::uint64_t{first} * 2;
    const std::uint32_t raised =
        doubled > UINT32_MAX ? budget.ceiling : static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, budget.ceiling));
    // When the first attempt already used the ceiling, a second would repeat the same limit, so no
    // request is spent on it.
    if (raised <= first) {
        return fmt::format("模型输出额度已用尽，已达到本次可用上限 {}，未保存不完整结果（AI_OUTPUT_LIMIT）", budget.ceiling);
    }
    copy.max_output_tokens = raised;
    try {
        return call(copy);
    } catch (const AiError& e) {
        // A second output-limit answer is final. The text names both limits, so the reader sees
        // that a raise was already tried.
        if (e.kind() == AiError::Kind::OutputLimit) {
            return fmt::format("已将输出上限从 {} 提高至 {} 并自动恢复一次，输出仍不完整，未保存结果（AI_OUTPUT_LIMIT）", first, raised);
        }
        return fmt::format("输出恢复未完成，未保存结果：{}", e.what());
    }
}

}  // namespace qalo
