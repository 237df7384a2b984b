#pragma once
#include <cstdint>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qalo {

// Whether the text holds a character beyond ASCII that has case (or a broken sequence):
// there a database's ASCII lower case, or an index's own folding, may part from the
// Unicode lower case the relevance measure uses.
inline bool has_cased_beyond_ascii(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto size = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < size;) {
        UChar32 c;
        U8_NEXT(bytes, i, size, c);
        if (c < 0 || (c >= 0x80 && u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEMAPPED))) return true;
    }
    return false;
}

}  // namespace qalo
