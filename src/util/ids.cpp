#include "util/ids.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace qalo {

namespace {

// Random bytes drawn a page at a time: one call to the generator per 256 ids, where a sync
// run may give out a hundred thousand.
void random_bytes(unsigned char* out, std::size_t count) {
    thread_local unsigned char pool[4096];
    thread_local std::size_t used = sizeof pool;
    if (used + count > sizeof pool) {
        if (RAND_bytes(pool, sizeof pool) != 1) throw std::runtime_error("random source unavailable");
        used = 0;
    }
    std::memcpy(out, pool + used, count);
    used += count;
}

}  // namespace

std::string new_uuid_v4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0f]);
    }
    return out;
}

}  // namespace qalo
