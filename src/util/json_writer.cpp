/*
 * Writes JSON text straight into a buffer, without building a tree. Each value first passes
 * through element(), which decides on the comma from two flags: whether the container is still
 * empty and whether a key was just written. Strings go through an escaper that also replaces
 * invalid UTF-8. Callers must pair the begin and end calls and write a key before each object
 * member, as nothing here checks it.
 */
#include "util/json_writer.hpp"

#include <array>
#include <charconv>

namespace qalo {
namespace {

// 0: copied as it is; 1: escaped; 2: the lead of a multi-byte sequence (or invalid).
constexpr std::array<std::uint8_t, 256> byte_kinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int b = 0; b < 0x20; ++b) kinds[b] = 1;
    kinds['"'] = 1;
    kinds['\\'] = 1;
    for (int b = 0x80; b < 0x100; ++b) kinds[b] = 2;
    return kinds;
}();

constexpr std::string_view replacement = "\xEF\xBF\xBD";

void append_escape(JsonTextBuffer& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: {
            static constexpr char digits[] = "0123456789abcdef";
            const char escape[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0x0f]};
            out.append(escape, 6);
        }
    }
}

}  // namespace

void append_json_string(JsonTextBuffer& out, std::string_view s) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    // Bytes from `run` on are copied in one piece when the run ends: text in a script of
    // multi-byte characters is not appended character by character.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        while (i < n && byte_kinds[bytes[i]] == 0) ++i;
        if (i == n) break;
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out.append(s.data() + run, i - run);
            append_escape(out, lead);
            run = ++i;
            continue;
        }
        // One UTF-8 sequence, checked as the tree's writer checks it: a byte that cannot
        // continue the sequence ends it with one U+FFFD and is itself read again.
        std::size_t need = 0;
        // Some leads narrow this range to keep out overlong forms (E0, F0), surrogates (ED) and
        // code points above U+10FFFF (F4).
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead == 0xE0) {
            need = 2, low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            need = 2;
        } else if (lead == 0xED) {
            need = 2, high = 0x9F;
        } else if (lead == 0xF0) {
            need = 3, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            need = 3;
        } else if (lead == 0xF4) {
            need = 3, high = 0x8F;
        }
        // k ends as the number of bytes accepted, the lead included. For E2 82 41 it stops at 2:
        // those two bytes become one U+FFFD and 41 is read again as 'A'. A lead that can start
        // nothing leaves need at 0 and k at 1.
        std::size_t k = 1;
        for (; need > 0 && k <= need; ++k) {
            if (i + k == n) break;
            const unsigned char b = bytes[i + k];
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
        }
        if (need > 0 && k > need) {
            // run stays where it was, so the valid sequence is copied along with its neighbours.
            i += need + 1;
            continue;
        }
        out.append(s.data() + run, i - run);
        out += replacement;
        i += k;
        run = i;
    }
    // Copies what follows the last escape or replacement; for an empty string only the two quotes
    // are written.
    out.append(s.data() + run, n - run);
    out += '"';
}

void JsonWriter::element() {
    // The value after a key belongs to that key, and key() has already written any comma.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_) out_ += ',';
    first_ = false;
}

void JsonWriter::begin_array() {
    element();
    out_ += '[';
    first_ = true;
}

void JsonWriter::end_array() {
    out_ += ']';
    // The closed container was itself an element of its parent, so the next one there needs a
    // comma. This is why one flag serves at every depth without a stack.
    first_ = false;
}

void JsonWriter::begin_object() {
    element();
    out_ += '{';
    first_ = true;
}

void JsonWriter::end_object() {
    out_ += '}';
    first_ = false;
}

// The name is copied without escaping, so it must hold no quote, backslash or control character.
void JsonWriter::key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
    element();
    append_json_string(out_, text);
}

void JsonWriter::number(std::int64_t value) {
    element();
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
}

void JsonWriter::boolean(bool value) {
    element();
    out_ += value ? "true" : "false";
}

void JsonWriter::null() {
    element();
    out_ += "null";
}

}  // namespace qalo
