/*
 * Validates, repairs, measures, cuts, trims and lowers UTF-8 text. Strict decoding in
 * sequence_length() backs validation and repair, while counting and slicing only look for bytes
 * that aren't continuations and so rely on valid input. Trimming uses a looser decoder and stops
 * at the first character that isn't white space. Functions that return a view point into the
 * caller's buffer, which must outlive the result. No state is kept between calls.
 */
#include "util/utf8.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace qalo {
namespace {

// Length of the valid sequence starting at text[i], or 0 when it is invalid.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    char32_t value;
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong forms, and leads above F4 only values past U+10FFFF, so
    // both fall through to the 0 branch.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xc0) != 0x80) return 0;
        // For E4 B8 AD the value goes from 0x4 to 0x138 to 0x4E2D.
        value = (value << 6) | (c & 0x3f);
    }
    // The lead byte alone doesn't exclude these: E0 80 80 would decode to 0, ED A0 80 to the
    // surrogate 0xD800 and F4 90 80 80 to 0x110000. Two-byte forms need no check, as a lead from
    // C2 up gives at least 0x80.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10ffff)) ||
        (value >= 0xd800 && value <= 0xdfff)) {
        return 0;
    }
    return length;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The White_Space property: what the commands trim from names and titles.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the sequence starting at `at`; `length` receives its byte count. Invalid
// bytes decode as a non-space value of length 1, so trimming stops at them.
char32_t decode_lenient(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t count = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (count == 0 || at + count > text.size()) {
        length = 1;
        return 0xFFFD;
    }
    // The mask drops the length bits of the lead byte: a count of 3 gives 0x0F, a count of 4 gives
    // 0x07.
    char32_t value = count == 1 ? lead : lead & (0x7F >> count);
    for (std::size_t i = 1; i < count; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        value = (value << 6) | (next & 0x3F);
    }
    length = count;
    return value;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // Counts the bytes that start a character: "中a" has four bytes, two of them continuations, and
    // gives 2.
    for (char c : text) count += is_continuation(c) ? 0 : 1;
    return count;
}

std::size_t char_offset(std::string_view text, std::size_t index) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        if (seen == index) return i;
        ++seen;
    }
    return text.size();
}

std::string_view char_slice(std::string_view text, std::size_t start, std::size_t end) {
    if (end <= start) return {};
    const std::size_t from = char_offset(text, start);
    // Scans on from `from` instead of from the front again. For "a中b" and [1, 2), `from` is 1 and
    // the inner offset 3, which leaves bytes 1 to 4. Past the end both offsets become the text
    // size and the slice is empty.
    const std::size_t to = from + char_offset(text.substr(from), end - start);
    return text.substr(from, to - from);
}

std::string_view take_chars(std::string_view text, std::size_t limit) {
    return text.substr(0, char_offset(text, limit));
}

std::string lowercase(std::string_view text) {
    // Most text (Chinese, digits, punctuation) has nothing to map beyond ASCII letters. In
    // the root locale a character whose simple mapping is itself has no full mapping either
    // (the exceptions, U+0130 and the final sigma, map simply to something else), so such
    // text lowers byte by byte; anything else, invalid bytes too, goes through ICU.
    std::string out(text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto size = static_cast<int32_t>(text.size());
    bool simple = text.size() <= static_cast<std::size_t>(INT32_MAX);
    for (int32_t i = 0; simple && i < size;) {
        if (bytes[i] < 0x80) {
            // Writing in place works because an ASCII letter stays one byte, so offsets in `out`
            // and `text` agree.
            if (bytes[i] >= 'A' && bytes[i] <= 'Z') out[static_cast<std::size_t>(i)] = static_cast<char>(bytes[i] + ('a' - 'A'));
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(bytes, i, size, c);
        // U8_NEXT has moved i on and sets c negative for ill-formed bytes, which ends the loop.
        simple = c >= 0 && u_tolower(c) == c;
    }
    if (simple) return out;
    // Drops the partly lowered copy; ICU starts again from the original text.
    out.clear();
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    unicode.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The bytes of multi-byte sequences are all 0x80 or above, so they can't fall into this
        // range.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string_view> file_name_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequence_length(bytes, i);
        if (length == 0) {
            // Only one byte is skipped, so a valid character right after a bad byte survives. A
            // cut-off E4 B8 yields two replacement characters, and the output can grow to three
            // times the input.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!is_white_space(decode_lenient(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        // The length test stops at a stray continuation byte: for 20 80 the walk back lands on the
        // space, whose length of 1 doesn't reach `end`.
        if (!is_white_space(decode_lenient(text, start, length)) || start + length != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace qalo
