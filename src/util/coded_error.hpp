#pragma once
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qalo {

// The values a coded condition names, by the placeholder the page's texts give them.
using ErrorParams = std::vector<std::pair<std::string, std::string>>;

// A failure with a stable code the program tells failures apart by, the values the
// condition names and the sentence the user reads. The page renders code and params
// in its own language; the sentence is for the log, for callers that read text, and
// the fallback.
class CodedError : public std::exception {
public:
    CodedError(std::string_view code, std::string message, ErrorParams params = {})
        : code_(code), message_(std::move(message)), params_(std::move(params)) {}

    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const ErrorParams& params() const noexcept { return params_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // The sentence the user reads: the message, unless a kind of failure words it for the
    // user otherwise (the database's own English, say).
    virtual std::string user_text() const { return message_; }

private:
    std::string code_;
    std::string message_;
    ErrorParams params_;
};

// A domain refusal: what was asked breaks a rule of the workbench (a missing title, a
// record that no longer exists, a source that cannot be cited). Not a database failure.
class Refusal : public CodedError {
public:
    using CodedError::CodedError;
};

// A failure as the page receives it: `code` empty when the failure has none, and then
// `text` is all the page has.
struct UserFailure {
    std::string code;
    ErrorParams params;
    std::string text;
};

}  // namespace qalo
