#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The rows a substring search reads. With a MATCH text (bound as ?3) they are those
// the kind's trigram index names, else every row; the LIKE that follows decides. An
// empty MATCH text means no row can match, and the caller reads nothing.
namespace qalo {

inline std::string substring_search_rows(std::string_view index, const std::optional<std::string>& match) {
    if (!match) return {};
    return "id IN (SELECT rowid FROM " + std::string(index) + " WHERE " + std::string(index) + " MATCH ?3) AND ";
}

// The first rows of a kind in its search order (an index walks it): when they hold
// enough matches, those are the first matches of all, so a query found often is
// answered from them and only a rarer one turns to the trigram index.
inline std::string ordered_window_rows(std::string_view table, std::string_view order) {
    return "id IN (SELECT id FROM " + std::string(table) + " ORDER BY " + std::string(order) + " LIMIT 2048) AND ";
}

// A leg of a larger kind: its first rows in search order, then the rows the index
// names for `match` (or every row). `run(rows, bound)` lists the rows a fragment of
// the above admits, with `bound` as ?3 when it is set.
template <typename Run>
auto search_in_order_then_index(std::string_view table, std::string_view index, std::string_view order,
                                std::int64_t limit, const std::optional<std::string>& match, Run&& run)
    -> decltype(run(std::string(), match)) {
    if (match && match->empty()) return {};
    auto first = run(ordered_window_rows(table, order), std::nullopt);
    if (static_cast<std::int64_t>(first.size()) >= limit) return first;
    return run(substring_search_rows(index, match), match);
}

}  // namespace qalo
