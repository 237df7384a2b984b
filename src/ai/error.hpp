#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace qalo {

// The one error of the model layer. Its what() is the display text users and
// calling tasks see; a secret never enters it, and it is always valid UTF-8.
class AiError : public std::exception {
public:
    enum class Kind { Config, Credential, Network, Api, OutputLimit };

    static AiError config(std::string message) { return {Kind::Config, std::move(message)}; }
    static AiError credential(std::string message) { return {Kind::Credential, std::move(message)}; }
    static AiError network(std::string message) { return {Kind::Network, std::move(message)}; }
    static AiError api(std::string message) { return {Kind::Api, std::move(message)}; }
    static AiError output_limit() { return {Kind::OutputLimit, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The carried text; empty for OutputLimit.
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return display_.c_str(); }

private:
    AiError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string display_;
};

std::string format_ai_error(const AiError& error);

enum class RequestUnit { First, Retry, FollowUp };

// One AI task's session id and request budget, shared by every request the task
// sends. Hold no lock of it across a wait or a send: each call locks only briefly.
class ModelRequestContext {
public:
    static constexpr std::uint8_t request_limit = 3;
    static constexpr std::uint8_t follow_up_limit = 1;

    explicit ModelRequestContext(std::string session_id) : session_id_(std::move(session_id)) {}

    std::string session_id() const;
    // Spends one unit or throws AiError::api with the refusal; a refusal spends nothing.
    void take_request_budget(RequestUnit unit);
    // One attempt of a send: a retry, else follow-up once anything was spent, else first.
    // Decided and spent under one lock so two sends of a task cannot both be first.
    RequestUnit take_attempt_budget(bool retry);

    std::uint8_t requests_sent() const;
    std::uint8_t follow_ups_sent() const;

private:
    void spend_locked(RequestUnit unit);

    mutable std::mutex mutex_;
    std::string session_id_;
    std::uint8_t requests_sent_ = 0;
    std::uint8_t follow_ups_sent_ = 0;
};

// "qalo-desktop-<uuid v4>", limits 3 and 1, nothing spent.
std::shared_ptr<ModelRequestContext> new_model_request_context();

}  // namespace qalo
