#pragma once
#include <algorithm>
#include <chrono>
#include <climits>

namespace qalo {

// The milliseconds left for a poll() towards the deadline: rounded up, so that a wait
// never ends just short of it and spins; never negative; at most INT_MAX.
inline int remaining_ms(std::chrono::steady_clock::time_point deadline,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace qalo
