#pragma once
#include <stdexcept>
#include <string>

namespace qalo {

// A command's failure: the text the front end receives.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace qalo
