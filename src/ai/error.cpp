/*
 * Builds the display text of model-layer errors and keeps the request budget of one AI task. The
 * error text is composed once at construction, so what() only returns a stored string. The
 * budget's counters change in a single function that runs with the context's mutex already held,
 * which makes check and spend one step.
 */
#include "ai/error.hpp"

#include "util/ids.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

std::string_view prefix_of(AiError::Kind kind) {
    switch (kind) {
        case AiError::Kind::Config: return "配置错误: ";
        case AiError::Kind::Credential: return "凭据存储错误: ";
        case AiError::Kind::Network: return "网络错误: ";
        case AiError::Kind::Api: return "API 错误: ";
        case AiError::Kind::OutputLimit: break;
    }
    // Reached for OutputLimit, whose full sentence comes from display_of, so it needs no prefix.
    return {};
}

std::string display_of(AiError::Kind kind, const std::string& message) {
    if (kind == AiError::Kind::OutputLimit) return "模型输出额度已用尽，结果不完整，未写入工作台（AI_OUTPUT_LIMIT）";
    std::string display(prefix_of(kind));
    return display.append(message);
}

}  // namespace

// Members initialise in declaration order, so message_ must stay declared before display_: the
// display text is built from the already repaired UTF-8.
AiError::AiError(Kind kind, std::string message)
    : kind_(kind), message_(to_valid_utf8(message)), display_(display_of(kind_, message_)) {}

std::string format_ai_error(const AiError& error) { return error.what(); }

std::string ModelRequestContext::session_id() const {
    std::lock_guard lock(mutex_);
    return session_id_;
}

void ModelRequestContext::take_request_budget(RequestUnit unit) {
    std::lock_guard lock(mutex_);
    spend_locked(unit);
}

// With retry false, the first call yields First and a later one FollowUp; retry true yields Retry
// whatever was spent before.
RequestUnit ModelRequestContext::take_attempt_budget(bool retry) {
    std::lock_guard lock(mutex_);
    const RequestUnit unit = retry ? RequestUnit::Retry : requests_sent_ > 0 ? RequestUnit::FollowUp : RequestUnit::First;
    spend_locked(unit);
    return unit;
}

// The caller must hold mutex_, which is not recursive, so locking here would deadlock. Both limits
// are tested before either counter moves. A follow-up counts towards the total as well: First,
// Retry, FollowUp uses all three units, and a fourth request is refused.
void ModelRequestContext::spend_locked(RequestUnit unit) {
    if (requests_sent_ >= request_limit) throw AiError::api("本次任务已达到请求次数上限");
    if (unit == RequestUnit::FollowUp) {
        if (follow_ups_sent_ >= follow_up_limit) throw AiError::api("本次任务已经尝试过格式修复");
        ++follow_ups_sent_;
    }
    ++requests_sent_;
}

std::uint8_t ModelRequestContext::requests_sent() const {
    std::lock_guard lock(mutex_);
    return requests_sent_;
}

std::uint8_t ModelRequestContext::follow_ups_sent() const {
    std::lock_guard lock(mutex_);
    return follow_ups_sent_;
}

std::shared_ptr<ModelRequestContext> new_model_request_context() {
    return std::make_shared<ModelRequestContext>("qalo-desktop-" + new_uuid_v4());
}

}  // namespace qalo
