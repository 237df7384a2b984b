#include "materials/extract_branches.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include <unicode/utf8.h>

#include "util/utf8.hpp"

namespace qalo::extract_detail {
namespace {

const char* const kNulByte = "检测到二进制 NUL 字节";
const char* const kBadEncoding = "文本编码无法可靠解码";

void append_utf8(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    std::size_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    out.append(buffer, length);
}

// Each maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::int64_t length = static_cast<std::int64_t>(bytes.size());
    for (std::int64_t i = 0; i < length;) {
        const std::int64_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        if (c == 0xFFFD) {
            append_utf8(out, c);
        } else {
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto unit = [&](std::size_t at) {
        const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char16_t>(big_endian ? a << 8 | b : b << 8 | a);
    };
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
        const char16_t first = unit(at);
        if (first >= 0xDC00 && first <= 0xDFFF) return std::nullopt;
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(out, first);
            continue;
        }
        if (at + 2 >= bytes.size()) return std::nullopt;
        const char16_t second = unit(at + 2);
        if (second < 0xDC00 || second > 0xDFFF) return std::nullopt;
        append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        at += 2;
    }
    return out;
}

bool iconv_append(iconv_t converter, std::string_view bytes, std::string& out) {
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        const std::size_t used = out.size();
        out.resize(used + in_left * 2 + 16);
        char* to = out.data() + used;
        std::size_t to_left = out.size() - used;
        const std::size_t rc = ::iconv(converter, &in, &in_left, &to, &to_left);
        out.resize(out.size() - to_left);
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
}

// The GBK decoder of the web (GB18030's two- and four-byte sequences, 0x80 as the euro
// sign) over glibc's GB18030 converter, which refuses every invalid sequence.
std::optional<std::string> decode_gbk(std::string_view bytes) {
    const iconv_t converter = ::iconv_open("UTF-8", "GB18030");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    bool valid = true;
    std::size_t segment = 0;
    for (std::size_t at = 0; valid && at < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead == 0x80) {
            valid = iconv_append(converter, bytes.substr(segment, at - segment), out);
            out += "\u20AC";
            segment = ++at;
        } else if (lead < 0x80) {
            ++at;
        } else if (lead == 0xFF || at + 1 >= bytes.size()) {
            valid = false;
        } else {
            const auto second = static_cast<unsigned char>(bytes[at + 1]);
            at += second >= 0x30 && second <= 0x39 ? 4 : 2;
        }
    }
    valid = valid && iconv_append(converter, bytes.substr(segment), out);
    ::iconv_close(converter);
    if (!valid) return std::nullopt;
    return out;
}

// UTF-16 without a mark: every zero byte on the same side of its code unit, as ASCII
// and Latin text puts them, and the decoding a text (no NUL, no control characters
// but line breaks and tabs). Binary data rarely keeps its zeros to one side.
std::optional<std::string> sniff_utf16(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::size_t even = 0, odd = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] == '\0') ++(at % 2 == 0 ? even : odd);
    }
    if (even > 0 && odd > 0) return std::nullopt;
    std::optional<std::string> text = decode_utf16(bytes, even > 0);
    if (!text) return std::nullopt;
    for (const char c : *text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return std::nullopt;
    }
    return text;
}

bool is_label(std::string_view charset, std::initializer_list<std::string_view> labels) {
    return std::find(labels.begin(), labels.end(), ascii_lower(charset)) != labels.end();
}

std::optional<std::string> decode_with_iconv(std::string_view bytes, const char* charset) {
    const iconv_t converter = ::iconv_open("UTF-8", charset);
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() * 2);
    const bool valid = iconv_append(converter, bytes, out);
    ::iconv_close(converter);
    if (!valid) return std::nullopt;
    return out;
}

// A page's declared charset, named as the web names it: Latin-1 and ASCII pages are
// windows-1252 (its five unassigned bytes read as Latin-1's controls), the GB family
// is the web's GBK, and a name iconv does not know leaves the page to GBK as well.
std::optional<std::string> decode_declared(std::string_view bytes, std::string_view charset) {
    if (is_label(charset, {"utf-8", "utf8", "unicode-1-1-utf-8"})) return decode_utf8_lossy(bytes);
    if (is_label(charset, {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252", "cp1252",
                           "x-cp1252", "cp819", "ibm819", "iso_8859-1"})) {
        if (auto text = decode_with_iconv(bytes, "WINDOWS-1252")) return text;
        return decode_with_iconv(bytes, "ISO-8859-1");
    }
    const std::string name(charset);
    const iconv_t known = ::iconv_open("UTF-8", name.c_str());
    if (known == reinterpret_cast<iconv_t>(-1) || is_label(charset, {"gbk", "gb2312", "x-gbk", "gb_2312-80"})) {
        if (known != reinterpret_cast<iconv_t>(-1)) ::iconv_close(known);
        return decode_gbk(bytes);
    }
    ::iconv_close(known);
    return decode_with_iconv(bytes, name.c_str());
}

std::size_t count_replacements(std::string_view text) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t count = 0;
    for (std::size_t at = text.find(replacement); at != std::string_view::npos; at = text.find(replacement, at + 3)) {
        ++count;
    }
    return count;
}

}  // namespace

BranchText decode_text_file(std::string bytes, std::string_view declared_charset) {
    const std::string_view view = bytes;
    std::optional<std::string> text;
    // A UTF-16 file holds a zero byte in every ASCII character: its mark, or without one
    // the pattern of its zero bytes, is read first, and the zero-byte rule then applies
    // to what it decodes to.
    const bool little = view.starts_with("\xFF\xFE"), big = view.starts_with("\xFE\xFF");
    if (little || big) {
        text = decode_utf16(view.substr(2), big);
        if (text && text->find('\0') != std::string::npos) return branch_failure(ExtractStatus::unsupported, kNulByte);
    } else if (bytes.find('\0') != std::string::npos) {
        text = sniff_utf16(view);
        if (!text) return branch_failure(ExtractStatus::unsupported, kNulByte);
    } else if (view.starts_with("\xEF\xBB\xBF")) {
        text = decode_utf8_lossy(view.substr(3));
    } else if (is_valid_utf8(view)) {
        text = std::move(bytes);
    } else if (!declared_charset.empty()) {
        text = decode_declared(view, declared_charset);
    } else {
        text = decode_gbk(view);
    }
    if (!text) return branch_failure(ExtractStatus::failed_encoding, kBadEncoding);
    const std::size_t characters = std::max<std::size_t>(char_count(*text), 1);
    if (100 * count_replacements(*text) > characters) {
        return branch_failure(ExtractStatus::failed_encoding, kBadEncoding);
    }
    return {ExtractStatus::ready, std::move(*text), {}};
}

}  // namespace qalo::extract_detail
