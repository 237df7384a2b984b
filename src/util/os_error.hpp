#pragma once
#include <string>
#include <system_error>

namespace qalo {

// "<message> (os error N)", the one form every OS failure text takes.
std::string os_error_text(const std::error_code& ec);
// The same for an errno value.
std::string os_error_text(int error);

}  // namespace qalo
