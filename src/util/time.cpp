/*
 * Converts system clock times to whole, non-negative seconds: 1.9 s gives 1, -5 s gives 0.
 */
#include "util/time.hpp"

namespace qalo {

std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace qalo
