/*
 * Decides whether a quote really stands in a source's text. `source_text_values` reduces the
 * source to its string values, parsing whole JSON normally and scanning an excerpt with
 * `read_window`, since a cut piece is no longer valid JSON. `quote_matches` then searches for the
 * quote within single values. When an excerpt can be read both as starting inside a string and as
 * starting between tokens, the quote must be found under both readings.
 */
#include "contracts/record_quote.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/relevance.hpp"

namespace qalo {
namespace {

void append_code_point(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

std::string without_header(std::string text) {
    const std::size_t header = excerpt_header_size(text);
    if (header > 0) text.erase(0, header);
    return text;
}

// Walks the tree in depth and takes strings only. Keys are passed over, so a quote cannot be
// matched against a member name, and numbers and literals fall through without effect.
void collect_strings(const Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        out.push_back(without_header(value.get<std::string>()));
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) collect_strings(member, out);
    } else if (value.is_array()) {
        for (const Json& element : value) collect_strings(element, out);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Used by `read_window` as a last resort: `due_date` passes, while text with a space, a capital or
// a non-ASCII character does not.
bool is_member_name_text(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Reads a window cut out of compact JSON text, starting inside a string or between
// tokens. None when the window cannot be read that way.
std::optional<std::vector<std::string>> read_window(std::string_view s, bool start_in_string) {
    std::vector<std::string> values;
    // Closers are matched against this stack only. With the stack empty, a closer belongs to a
    // container opened before the cut and is accepted.
    std::vector<char> open;  // containers opened inside the window
    char before = 0;         // the structural character before the current string, 0 before any
    bool in_string = start_in_string;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!in_string) {
            const char c = s[i++];
            if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                open.push_back(c);
                before = c;
            } else if (c == '}' || c == ']') {
                if (!open.empty()) {
                    if (open.back() != (c == '}' ? '{' : '[')) return std::nullopt;
                    open.pop_back();
                }
                before = c;
            } else if (c == ':' || c == ',') {
                before = c;
            } else if (std::string_view("0123456789+-.eEtruefalsn").find(c) == std::string_view::npos) {
                return std::nullopt;  // compact JSON has nothing else between tokens
            }
            continue;
        }
        std::string text;
        bool closed = false;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                closed = true;
                ++i;
                break;
            }
            // JSON strings must escape control characters, so a raw line break shows that this
            // reading is wrong, or that the window is plain text.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                text += c;
                ++i;
                continue;
            }
            if (i + 1 >= s.size()) break;  // cut inside an escape
            const char e = s[i + 1];
            if (e == 'u') {
                if (i + 6 > s.size()) break;
                std::int32_t unit = 0;
                for (std::size_t k = i + 2; k < i + 6; ++k) {
                    const int digit = hex_digit(s[k]);
                    if (digit < 0) return std::nullopt;
                    unit = unit * 16 + digit;
                }
                i += 6;
                if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                    std::int32_t low = 0;
                    bool valid = true;
                    for (std::size_t k = i + 2; k < i + 6; ++k) {
                        const int digit = hex_digit(s[k]);
                        valid = valid && digit >= 0;
                        low = low * 16 + std::max(digit, 0);
                    }
                    if (valid && low >= 0xDC00 && low <= 0xDFFF) {
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                append_code_point(text, unit);
                continue;
            }
            const std::string_view plain = "\"\\/bfnrt";
            const std::size_t which = plain.find(e);
            if (which == std::string_view::npos) return std::nullopt;
            // The two literals run in parallel: `n` is at index 5 in `plain`, and index 5 here is
            // the line feed. A reordering must change both.
            text += "\"\\/\b\f\n\r\t"[which];
            i += 2;
        }
        in_string = false;
        bool member_name;
        if (closed) {
            // Compact JSON puts the colon directly after a name's closing quote, so one character
            // decides.
            member_name = i < s.size() && s[i] == ':';
        } else if (before == '{') {
            // From here on the string ran past the window's end and no colon can be seen, so its
            // place is inferred from `before`. After a comma the innermost open container decides:
            // an object expects a name, an array a value.
            member_name = true;
        } else if (before == ':' || before == '[') {
            member_name = false;
        } else if (before == ',' && !open.empty()) {
            member_name = open.back() == '{';
        } else {
            // Cut where nothing tells: a member name looks like one.
            member_name = before != 0 && is_member_name_text(text);
        }
        // A window that lies wholly within its first string still has `before` at 0, so its text
        // counts as a value even when it looks like a name.
        if (!member_name) values.push_back(std::move(text));
    }
    return values;
}

// Keeps a quote of bare punctuation such as "..." from matching nearly anything. `U8_NEXT` yields
// a negative value for ill-formed bytes, which are skipped.
bool holds_letter_or_digit(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto size = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < size;) {
        UChar32 c;
        U8_NEXT(bytes, i, size, c);
        if (c >= 0 && u_isalnum(c)) return true;
    }
    return false;
}

// An exact byte search, case included, within one value at a time, so a quote that runs from one
// value into the next is not found. An empty quote would match any value; `quote_matches` has
// refused it before this point.
bool in_any(std::string_view quote, const std::vector<std::string>& values) {
    for (const std::string& value : values) {
        if (value.find(quote) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

SourceValues source_text_values(std::string_view source_text) {
    SourceValues out;
    const std::size_t header = excerpt_header_size(source_text);
    if (header == 0) {
        // The last argument turns parse exceptions off, so bad input arrives as a discarded value.
        // A bare scalar such as `42` parses but has no members, and is kept as plain text.
        const Json parsed = Json::parse(source_text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_structured()) {
            out.values.emplace_back(source_text);
        } else {
            collect_strings(parsed, out.values);
        }
        return out;
    }
    const std::string_view window = source_text.substr(header);
    // Often one reading rules itself out. For the window `abc","b":"def`, starting inside a string
    // gives the values `abc` and `def`, while starting between tokens fails at the letter `b`,
    // which no JSON literal or number contains.
    auto inside = read_window(window, true);
    auto between = read_window(window, false);
    if (inside && between) {
        out.values = std::move(*inside);
        out.alternatives = std::move(*between);
        out.ambiguous = true;
    } else if (inside || between) {
        out.values = std::move(inside ? *inside : *between);
    } else {
        out.values.emplace_back(window);  // an excerpt of plain text
    }
    // A stored value may itself begin with an excerpt header. The whole-JSON path has already
    // removed it in `collect_strings`; window readings need it done here.
    for (std::string& value : out.values) value = without_header(std::move(value));
    for (std::string& value : out.alternatives) value = without_header(std::move(value));
    return out;
}

bool quote_matches(std::string_view quote, std::string_view source_text) {
    if (!holds_letter_or_digit(quote)) return false;
    const SourceValues found = source_text_values(source_text);
    // Demanding both readings means that text which is a value under only one guess about the cut,
    // and perhaps a name or punctuation under the other, is not accepted.
    return in_any(quote, found.values) && (!found.ambiguous || in_any(quote, found.alternatives));
}

}  // namespace qalo
