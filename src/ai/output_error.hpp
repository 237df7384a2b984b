#pragma once
#include <exception>
#include <string>

namespace qalo {

// A failure of model output against its contract: a fixed AI_ code and the
// sentence users see. Callers show the message alone.
class AiOutputError : public std::exception {
public:
    AiOutputError(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}

    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string code_;
    std::string message_;
};

}  // namespace qalo
