#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "materials/extract_branches.hpp"

namespace qalo::extract_detail {
namespace {

// U+FB00–FB06 are "EF AC 80" to "EF AC 86" in UTF-8.
constexpr std::string_view kLigatureLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};

// A line this close to the page's text column (in half-width cells) counts as full:
// ragged lines end within one ideograph of the edge, a paragraph's first line is
// indented by two.
constexpr std::size_t kFullLineSlack = 5;
// Lines narrower than this are lists and headings, never a wrapped paragraph.
constexpr std::size_t kNarrowestColumn = 30;

UChar32 first_char(std::string_view text) {
    if (text.empty()) return U_SENTINEL;
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}

UChar32 last_char(std::string_view text) {
    if (text.empty()) return U_SENTINEL;
    auto i = static_cast<std::int32_t>(text.size());
    UChar32 c = 0;
    U8_PREV(text.data(), 0, i, c);
    return c;
}

bool is_wide(UChar32 c) {
    if (c < 0) return false;
    const auto kind = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return kind == U_EA_WIDE || kind == U_EA_FULLWIDTH;
}

// A Chinese line that ends with one of these ended its sentence or opens a list.
bool ends_sentence(UChar32 c) {
    for (const UChar32 end : {U'。', U'！', U'？', U'；', U'：', U'…', U'”', U'」', U'』'}) {
        if (c == end) return true;
    }
    return false;
}

struct LineWidth {
    std::size_t cells = 0;  // half-width cells: ideographs and full-width forms take two
    bool wide = false;      // holds such a character
};

LineWidth display_width(std::string_view line) {
    LineWidth width;
    const auto length = static_cast<std::int32_t>(line.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(line.data(), i, length, c);
        const bool wide = is_wide(c);
        width.cells += wide ? 2 : 1;
        width.wide = width.wide || wide;
    }
    return width;
}

std::string_view without_trailing_spaces(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Cheap test before any width is measured: a line feed between two multi-byte characters.
bool may_hold_cjk_wrap(std::string_view page) {
    for (std::size_t at = page.find('\n'); at != std::string_view::npos; at = page.find('\n', at + 1)) {
        if (at >= 3 && at + 1 < page.size() && static_cast<std::uint8_t>(page[at - 3]) >= 0xE2 &&
            static_cast<std::uint8_t>(page[at + 1]) >= 0xE2) {
            return true;
        }
    }
    return false;
}

// The page's text column: its widest Chinese line (a long code line or URL does not count).
std::size_t column_width(const std::vector<LineWidth>& widths) {
    std::size_t column = 0;
    for (const LineWidth& w : widths) {
        if (w.wide) column = std::max(column, w.cells);
    }
    return column;
}

void join_page(std::string_view page, std::string& out) {
    if (!may_hold_cjk_wrap(page)) {
        out.append(page);
        return;
    }
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = page.find('\n', start);
        lines.push_back(page.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::vector<LineWidth> widths;
    widths.reserve(lines.size());
    for (const std::string_view line : lines) widths.push_back(display_width(without_trailing_spaces(line)));
    const std::size_t column = column_width(widths);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out.append(lines[i]);
        if (i + 1 == lines.size()) break;
        const UChar32 last = last_char(without_trailing_spaces(lines[i]));
        const bool wrapped = column >= kNarrowestColumn && widths[i].cells + kFullLineSlack >= column && is_wide(last) &&
                             !ends_sentence(last) && is_wide(first_char(lines[i + 1]));
        if (!wrapped) out += '\n';
    }
}

}  // namespace

void fold_ligatures(std::string& text) {
    std::size_t at = text.find("\xEF\xAC");
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (; at != std::string::npos; at = text.find("\xEF\xAC", at + 1)) {
        if (at + 2 >= text.size()) break;
        const auto last = static_cast<std::uint8_t>(text[at + 2]);
        if (last < 0x80 || last > 0x86) continue;
        out.append(text, copied, at - copied).append(kLigatureLetters[last - 0x80]);
        copied = at + 3;
    }
    out.append(text, copied);
    text = std::move(out);
}

std::string join_wrapped_cjk_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Pages end with a form feed; each page has its own column.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\f', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        join_page(text.substr(start, stop - start), out);
        if (end == std::string_view::npos) break;
        out += '\f';
        start = end + 1;
    }
    return out;
}

}  // namespace qalo::extract_detail
