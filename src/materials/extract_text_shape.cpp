/*
 * Replaces the Latin ligature characters of a text by their plain letters, in place.
 */
#include <cstdint>
#include <string_view>

#include "materials/extract_branches.hpp"

namespace qalo::extract_detail {
namespace {

// U+FB00–FB06 are "EF AC 80" to "EF AC 86" in UTF-8.
constexpr std::string_view kLigatureLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};

}  // namespace

// For "o\xEF\xAC\x83ce" the match is at 1 and 0x83 - 0x80 = 3 picks "ffi", giving "office".
void fold_ligatures(std::string& text) {
    std::size_t at = text.find("\xEF\xAC");
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (; at != std::string::npos; at = text.find("\xEF\xAC", at + 1)) {
        if (at + 2 >= text.size()) break;
        const auto last = static_cast<std::uint8_t>(text[at + 2]);
        // Other characters share these two lead bytes, such as Hebrew U+FB1D; they stay uncopied
        // here and go out with the next stretch.
        if (last < 0x80 || last > 0x86) continue;
        out.append(text, copied, at - copied).append(kLigatureLetters[last - 0x80]);
        copied = at + 3;
    }
    out.append(text, copied);
    text = std::move(out);
}

}  // namespace qalo::extract_detail
