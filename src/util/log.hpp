#pragma once
#include <cstdio>
#include <string_view>

namespace qalo {

// One diagnostic line to standard error ("[tag] message"), written in one call so that
// lines of different threads do not interleave.
inline void log_line(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace qalo
