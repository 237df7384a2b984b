#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A dictionary-free keyword measure for mixed Chinese and Latin text.
namespace qalo {

// Distinct tokens in ascending byte order, at most 100: lower-cased alphanumeric runs
// of three characters or more (cut to 40), and every adjacent pair of CJK ideographs.
std::vector<std::string> tokenize_query(std::string_view text);

// A question tokenized once, for every stage that ranks or cuts by it.
struct RetrievalQuery {
    std::string text;
    std::vector<std::string> tokens;

    RetrievalQuery() = default;
    explicit RetrievalQuery(std::string_view question) : text(question), tokens(tokenize_query(question)) {}
};

// How many of the query's tokens occur in the text (each counted once).
std::size_t count_query_term_hits(std::string_view query, std::string_view text);
// The same with the query's tokens taken once, for many texts against one query.
std::size_t count_token_hits(const std::vector<std::string>& tokens, std::string_view text);

// The text itself when it has at most `window` characters, else the best-scoring
// excerpt with a header line saying what was left out.
std::string select_relevant_excerpt(std::string_view text, std::string_view query, std::size_t window);
std::string select_relevant_excerpt(std::string_view text, const std::vector<std::string>& tokens, std::size_t window);

// The bytes of the header line (its line feed included) that an excerpt starts with;
// 0 when the text does not start with one.
std::size_t excerpt_header_size(std::string_view text);

}  // namespace qalo
