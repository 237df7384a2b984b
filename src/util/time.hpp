#pragma once
#include <chrono>
#include <cstdint>

namespace qalo {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t unix_seconds(std::chrono::system_clock::time_point at);
std::int64_t unix_now();

}  // namespace qalo
