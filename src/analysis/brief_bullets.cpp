/*
 * Rewrites free text as uniform bullet lines. The text is split at line breaks, and each line is
 * trimmed, freed of one leading mark, cleaned of internal names and joined to the output. Lines
 * that end up empty vanish, and a fixed sentence stands in when none remain. The mark must go
 * before the cleaning, since clean_bullet_text does not remove it.
 */
#include "analysis/brief_bullets.hpp"

#include <array>

#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::array<std::string_view, 5> reference_names = {"source_type", "entity_id", "workspace_id", "source_id",
                                                             "[source_"};

struct Brackets {
    std::string_view open;
    std::string_view close;
};
constexpr std::array<Brackets, 3> bracket_pairs = {{{"(", ")"}, {"（", "）"}, {"[", "]"}}};

// Works in one pass and does not search the inserted text again. `from` must not be empty, or the
// search would never advance.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
        out.append(text, at, found - at);
        out += to;
    }
    out.append(text, at);
    text = std::move(out);
}

// At most one mark: a bullet character, or "-", "*" or "+" followed by white space.
std::string_view without_bullet_mark(std::string_view line) {
    for (std::string_view mark : {"•", "‣", "▪", "·"}) {
        if (line.starts_with(mark)) return trim_white_space(line.substr(mark.size()));
    }
    // The white space requirement protects signed values: "- 5 mg" becomes "5 mg", while "-5 mg"
    // stays whole.
    if (line.size() > 1 && (line[0] == '-' || line[0] == '*' || line[0] == '+')) {
        const std::string_view rest = line.substr(1);
        // The line is trimmed, so only white space right after the mark can shorten the rest.
        if (trim_white_space(rest).size() < rest.size()) return trim_white_space(rest);
    }
    return line;
}

}  // namespace

std::string clean_bullet_text(std::string_view line) {
    std::string text(line);
    // Each round shortens the text, by a bracketed part or by bare names, so the loop ends.
    while (true) {
        std::size_t name_at = std::string::npos;
        for (std::string_view name : reference_names) name_at = std::min(name_at, text.find(name));
        if (name_at == std::string::npos) break;
        // The opening bracket nearest before the name whose pair closes at or after it.
        std::size_t best_open = std::string::npos;
        const Brackets* best = nullptr;
        for (const Brackets& pair : bracket_pairs) {
            // Without this check the subtraction below would wrap around and rfind would search
            // the whole text. The full-width bracket takes three bytes, so its size matters here.
            if (name_at < pair.open.size()) continue;
            const std::size_t open = text.rfind(pair.open, name_at - pair.open.size());
            if (open == std::string::npos) continue;
            if (best_open == std::string::npos || open > best_open) {
                best_open = open;
                best = &pair;
            }
        }
        const std::size_t close = best ? text.find(best->close, name_at) : std::string::npos;
        if (best && close != std::string::npos) {
            // Removes the brackets with everything between them. In "Call back (entity_id: 5)
            // today" the bracket opens at 10 and closes at 23, so 14 bytes go, and the double
            // space left behind is reduced below.
            text.erase(best_open, close + best->close.size() - best_open);
            continue;
        }
        // With no enclosing pair only the names go and the words around them stay: "see entity_id
        // 12" ends as "see 12".
        for (std::string_view name : reference_names) replace_all(text, name, "");
    }
    replace_all(text, "  ", " ");
    replace_all(text, " 。", "。");
    replace_all(text, " ,", ",");
    return std::string(trim_white_space(text));
}

std::string normalize_brief_bullets(std::string_view answer, std::string_view locale) {
    std::string out;
    std::size_t start = 0;
    while (start <= answer.size()) {
        // The last line has no line break, so its end is the text's size; `start` then passes the
        // size and ends the loop.
        const std::size_t end = std::min(answer.find('\n', start), answer.size());
        std::string_view line = trim_white_space(answer.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        line = without_bullet_mark(line);
        const std::string cleaned = clean_bullet_text(line);
        if (cleaned.empty()) continue;
        if (!out.empty()) out += '\n';
        out += "• ";
        out += cleaned;
    }
    if (out.empty()) {
        return locale == "en-US" ? "• No reliable summary was returned. Review the source items."
                                 : "• 未返回可靠摘要，请检查来源事项。";
    }
    return out;
}

}  // namespace qalo
