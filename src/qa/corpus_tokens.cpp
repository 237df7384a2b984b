#include "qa/corpus_tokens.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "search/text_index.hpp"
#include "util/substring_search.hpp"
#include "util/case_mapping.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// A token the index cannot answer for: digits (numbers of the row are not indexed),
// part of null, true or false, or a character the index folds its own way.
bool beyond_index(std::string_view token) {
    if (std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    for (const std::string_view literal : {"null", "true", "false"}) {
        if (literal.find(token) != std::string_view::npos) return true;
    }
    return has_cased_beyond_ascii(token);
}

// The control characters whose JSON escape ends in this letter: \b, \f, \n, \r and
// \t, and those written \u00XX with a letter for the last hex digit (\u001f, say).
std::vector<char> escaped_by(char letter) {
    std::vector<char> out;
    for (char c = 0; c < 0x20; ++c) {
        const std::string_view shorts = "\b\t\n\f\r";
        const std::size_t which = shorts.find(c);
        const char last = which != std::string_view::npos ? "btnfr"[which] : "0123456789abcdef"[c & 0x0f];
        if (last == letter) out.push_back(c);
    }
    return out;
}

// The MATCH text naming every row of `index` that may hold `token` in its JSON text,
// behind an escape included; empty when none can; none when the index cannot tell.
std::optional<std::string> token_match(Connection& connection, std::string_view index, const std::string& token,
                                       bool one_list = false) {
    std::vector<std::string> pieces = {token};
    for (const char control : escaped_by(token.front())) pieces.push_back(std::string(1, control) + token.substr(1));
    std::string out;
    for (const std::string& piece : pieces) {
        const auto match = substring_index_match(connection, index, piece, one_list);
        if (!match) return std::nullopt;
        if (!match->empty()) out += (out.empty() ? "(" : " OR (") + *match + ")";
    }
    return out;
}

}  // namespace

std::optional<TokenPlan> plan_tokens(Connection& connection, std::string_view index,
                                     const std::vector<std::string>& names, const std::vector<std::string>& values,
                                     const std::vector<std::string>& tokens) {
    TokenPlan plan;
    const auto in = [](const std::vector<std::string>& texts, const std::string& token) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& text) { return text.find(token) != std::string::npos; });
    };
    for (const std::string& token : tokens) {
        if (in(names, token)) {
            ++plan.in_names;
            continue;
        }
        if (in(values, token)) {
            ++plan.in_values;
            continue;
        }
        if (beyond_index(token)) return std::nullopt;
        auto match = token_match(connection, index, token);
        if (!match) return std::nullopt;
        if (match->empty()) continue;
        const bool dense = index_rows_up_to(connection, index, *match, max_rare_rows + 1) > max_rare_rows;
        if (dense) {
            plan.dense_tokens.push_back(token);
            const auto wide = char_count(token) >= 3 ? token_match(connection, index, token, true) : std::nullopt;
            plan.dense_wide.push_back(wide && !wide->empty() ? *wide : *match);
        }
        (dense ? plan.dense : plan.rare).push_back(std::move(*match));
    }
    return plan;
}

namespace {

std::string joined(const std::vector<std::string>& matches, std::string_view by) {
    std::string out;
    for (const std::string& match : matches) {
        if (!out.empty()) out += by;
        out += "(" + match + ")";
    }
    return out;
}

}  // namespace

std::string any_of_matches(const std::vector<std::string>& matches) { return joined(matches, " OR "); }

std::string all_of_matches(const std::vector<std::string>& matches) { return joined(matches, " AND "); }

}  // namespace qalo
