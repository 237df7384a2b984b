/*
 * Formats operating system failures as text; the errno overload wraps its number in the generic
 * category and delegates.
 */
#include "util/os_error.hpp"

#include <fmt/format.h>

namespace qalo {

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::string os_error_text(int error) { return os_error_text(std::error_code(error, std::generic_category())); }

}  // namespace qalo
