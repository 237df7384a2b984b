#pragma once
#include <exception>
#include <string>
#include <string_view>

namespace qalo {

// A failure with a stable code the program tells failures apart by and the
// message the user reads. Callers show the message alone.
class CodedError : public std::exception {
public:
    CodedError(std::string_view code, std::string message) : code_(code), message_(std::move(message)) {}

    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string code_;
    std::string message_;
};

}  // namespace qalo
