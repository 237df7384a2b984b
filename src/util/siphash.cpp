/*
 * Computes a keyed 64-bit hash and its hexadecimal form. The input is read as 8-byte little-endian
 * words, whatever the host's byte order, and each is absorbed into the four state words. A closing
 * word brings in the leftover bytes and the length before the final rounds.
 */
#include "util/siphash.hpp"

#include <fmt/format.h>

namespace qalo {
namespace {

// `b` must lie within 1 to 63: shifting by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    int c;
    SipState(int rounds, std::uint64_t k0, std::uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575ULL), v1(k1 ^ 0x646f72616e646f6dULL), v2(k0 ^ 0x6c7967656e657261ULL),
          v3(k1 ^ 0x7465646279746573ULL), c(rounds) {}
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    SipState s(c, k0, k1);
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<unsigned char>(bytes[i + j]);
        s.absorb(m);
    }
    // The length modulo 256 takes the top byte, the leftover bytes the low ones: for 11 bytes, 11
    // sits in bits 56 to 63 and bytes 8 to 10 in bits 0 to 23.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    for (std::size_t j = 0; whole + j < bytes.size(); ++j) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[whole + j])) << (8 * j);
    }
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string siphash13_hex(std::string_view bytes) { return fmt::format("{:016x}", siphash(1, 3, 0, 0, bytes)); }

}  // namespace qalo
