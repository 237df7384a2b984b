#pragma once
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace qalo {

// The cores this process may run on: fewer than the machine has under an affinity mask
// or a container's CPU set, where more threads than that only wait for one another.
inline std::size_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace qalo
