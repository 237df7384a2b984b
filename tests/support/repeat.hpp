#pragma once
#include <cstddef>
#include <string>

namespace qalo::testing {

// `unit` written `times` times: texts at and over a character limit.
inline std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

}  // namespace qalo::testing
