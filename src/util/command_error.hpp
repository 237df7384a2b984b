#pragma once
#include <string>

#include "util/coded_error.hpp"

namespace qalo {

// A command's failure: the text the front end receives.
class CommandError : public CodedError {
public:
    explicit CommandError(const std::string& text) : CodedError({}, text), user_(text) {}
    // A coded failure passed on as a command's: its what() stays the text, and its code,
    // values and user's text go on with it.
    explicit CommandError(const CodedError& cause)
        : CodedError(cause.code(), cause.what(), cause.params()), user_(cause.user_text()) {}

    std::string user_text() const override { return user_; }

private:
    std::string user_;
};

}  // namespace qalo
