#pragma once
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qalo::bench {

using Clock = std::chrono::steady_clock;

// A new, empty, canonical directory under the system's temporary folder.
inline std::filesystem::path fresh_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qalo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::canonical(pattern);
}

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace qalo::bench
