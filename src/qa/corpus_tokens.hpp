#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qalo {

class Connection;

// How one kind's index can name the rows that hold the question's tokens. A row's
// source text is its compact JSON: a token may also occur in a member name (then in
// every row of the kind), behind an escape (\n of a line break, say), in a number or
// in null. The index holds the text members whole (the others hold integers or null,
// as the schema's writers keep them) and folds case as the ranking's lower case does
// for ASCII and for characters without case.
// Some text members stay out of the index (a kind's states and categories, a few
// distinct values that the search does not look in): a token found in one of their
// values may be held by any row, like a dense one.
// How many rows of one token's MATCH text are read whole; beyond it the token is dense.
inline constexpr std::int64_t max_rare_rows = 2048;

struct TokenPlan {
    std::size_t in_names = 0;        // tokens every row holds in its member names
    std::size_t in_values = 0;       // tokens of the values of the members outside the index
    std::vector<std::string> rare;   // MATCH texts naming the rows of the rarer tokens
    std::vector<std::string> dense;  // those of tokens held by too many rows to read them all
    std::vector<std::string> dense_tokens;  // those tokens, in the same order
    std::vector<std::string> dense_wide;    // of each, a MATCH text naming more rows from fewer lists
};

// The plan of one kind's index (a fixed name of the schema), whose rows have the member
// names `names` and, in the members outside the index, the `values` (as their JSON
// texts, lower case); none when some token can only be counted by reading every row.
std::optional<TokenPlan> plan_tokens(Connection& connection, std::string_view index,
                                     const std::vector<std::string>& names, const std::vector<std::string>& values,
                                     const std::vector<std::string>& tokens);

// The MATCH texts joined so that the rows of any of them are named.
std::string any_of_matches(const std::vector<std::string>& matches);
// And so that only the rows of all of them are.
std::string all_of_matches(const std::vector<std::string>& matches);

}  // namespace qalo
