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
struct TokenPlan {
    std::size_t in_names = 0;        // tokens every row holds in its member names
    std::vector<std::string> rare;   // MATCH texts naming the rows of the rarer tokens
    std::vector<std::string> dense;  // those of tokens held by too many rows to read them all
};

// The plan of one kind's index (a fixed name of the schema), whose rows have the member
// names `names`; none when some token can only be counted by reading every row.
std::optional<TokenPlan> plan_tokens(Connection& connection, std::string_view index,
                                     const std::vector<std::string>& names, const std::vector<std::string>& tokens);

// The MATCH texts joined so that the rows of any of them are named.
std::string any_of_matches(const std::vector<std::string>& matches);

}  // namespace qalo
