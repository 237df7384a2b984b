#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qalo {

// SipHash with `c` compression and `d` finalisation rounds under the key (k0, k1).
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// SipHash-1-3 with both key halves zero, as 16 lower-case hexadecimal digits. Stable
// across builds, so stored values can be compared with new ones.
std::string siphash13_hex(std::string_view bytes);

}  // namespace qalo
