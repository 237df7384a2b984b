/*
 * Splits a query into lowercase search tokens and uses them to score texts and to cut the best
 * matching part out of a long one. The tokens come from word runs and, for Chinese, from pairs of
 * neighbouring ideographs, as that script puts no spaces between words. Scoring looks for the
 * tokens as substrings of text lowered the same way, so both sides must go through lowercase().
 */
#include "cognition/relevance.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace qalo {
namespace {

bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Covers only U+4E00 to U+9FFF. Kana, Hangul and ideographs outside this block form no pairs,
// though they can still be part of a word run.
bool is_cjk_ideograph(UChar32 c) { return c >= 0x4E00 && c <= 0x9FFF; }

struct CodePoint {
    UChar32 value;
    std::size_t offset;
    std::size_t length;
};

std::vector<CodePoint> decode(std::string_view text) {
    std::vector<CodePoint> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto size = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < size;) {
        const int32_t start = i;
        UChar32 c;
        // An ill-formed sequence gives a negative value, which is neither alphanumeric nor an
        // ideograph, so it separates tokens.
        U8_NEXT(bytes, i, size, c);
        out.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)});
    }
    return out;
}

// Counts distinct tokens found, not occurrences: a token that appears five times still adds one.
std::size_t count_hits(const std::vector<std::string>& tokens, std::string_view lowered) {
    return static_cast<std::size_t>(std::count_if(tokens.begin(), tokens.end(), [&](const std::string& token) {
        return lowered.find(token) != std::string_view::npos;
    }));
}

}  // namespace

std::vector<std::string> tokenize_query(std::string_view text) {
    const std::string lowered = lowercase(text);
    const std::vector<CodePoint> points = decode(lowered);
    std::vector<std::string> tokens;
    const auto slice = [&](std::size_t from, std::size_t to) {
        return lowered.substr(points[from].offset, points[to - 1].offset + points[to - 1].length - points[from].offset);
    };
    for (std::size_t i = 0; i < points.size();) {
        if (!is_alphanumeric(points[i].value)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < points.size() && is_alphanumeric(points[end].value)) ++end;
        // Lengths are in code points: "ab" is dropped, and a run of 50 keeps its first 40.
        // Ideographs are alphabetic, so a run of three or more is a token here and also yields
        // pairs below: 查找文件 gives itself, 查找, 找文 and 文件.
        if (end - i >= 3) tokens.push_back(slice(i, std::min(end, i + 40)));
        i = end;
    }
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        if (is_cjk_ideograph(points[i].value) && is_cjk_ideograph(points[i + 1].value)) {
            tokens.push_back(slice(i, i + 2));
        }
    }
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    // The cut follows the byte order of the sort, so beyond 100 tokens ASCII ones are kept before
    // Chinese ones.
    if (tokens.size() > 100) tokens.resize(100);
    return tokens;
}

std::size_t count_query_term_hits(std::string_view query, std::string_view text) {
    return count_hits(tokenize_query(query), lowercase(text));
}

std::string select_relevant_excerpt(std::string_view text, std::string_view query, std::size_t window) {
    const std::size_t n = char_count(text);
    if (n <= window) return std::string(text);
    const std::vector<std::string> tokens = tokenize_query(query);
    // Byte offset of every character boundary, so windows slice in O(1).
    std::vector<std::size_t> offsets;
    offsets.reserve(n + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) offsets.push_back(i);
    }
    offsets.push_back(text.size());
    const auto chars = [&](std::size_t from, std::size_t to) { return text.substr(offsets[from], offsets[to] - offsets[from]); };

    // Windows overlap by half, so a short term split by the end of one window is whole in the
    // next. With 1000 characters and a window of 400 the starts are 0, 200, 400, 600 and 800.
    const std::size_t step = std::max<std::size_t>(window / 2, 1);
    std::size_t best_start = 0;
    std::size_t best_score = 0;
    if (!tokens.empty()) {
        for (std::size_t start = 0; start < n; start += step) {
            // Lowered after slicing, because lowercasing can change byte lengths and would make
            // the offsets wrong.
            const std::size_t score = count_hits(tokens, lowercase(chars(start, std::min(n, start + window))));
            // A tie keeps the earlier window; with no hits the excerpt starts at 0.
            if (start == 0 || score > best_score) {
                best_score = score;
                best_start = start;
            }
        }
    }
    // Gives up a quarter of the window, at most 100 characters, for the header: a window of 400
    // shows up to 300, one of 1000 up to 900.
    const std::size_t end = std::min(n, best_start + window - std::min<std::size_t>(window / 4, 100));
    return fmt::format("[节选 {}..{} / {} 字符；未展示部分不能据此推断]\n{}", best_start, end, n, chars(best_start, end));
}

}  // namespace qalo
