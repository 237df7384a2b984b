#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/index_match.hpp"

// The rows a substring search reads. With a MATCH text (bound as ?3) they are those
// the kind's trigram index names, else every row; the LIKE that follows decides. An
// empty MATCH text means no row can match, and the caller reads nothing.
namespace qalo {

inline std::string substring_search_rows(std::string_view index, const std::optional<std::string>& match) {
    if (!match) return {};
    return "id IN (SELECT rowid FROM " + std::string(index) + " WHERE " + std::string(index) + " MATCH ?3) AND ";
}

// A leg's statement, bound as every leg binds it: the LIKE pattern as ?1, the limit as
// ?2 and, when the rows go through the index, the MATCH text as ?3.
template <typename Db>
auto leg_query(Db& connection, const std::string& text, std::string_view pattern, std::int64_t limit,
               const std::optional<std::string>& match) {
    return match ? connection.query(text, pattern, limit, *match) : connection.query(text, pattern, limit);
}

// Below this many rows named by its index, a text is read through the index alone:
// fetching that few rows by id costs less than walking the kind in its order.
inline constexpr std::int64_t few_index_rows = 256;

// A first count stops here: a text named on fewer rows is read through the index at
// once, and one named on more is tried on the kind's first rows before the index is
// counted further (counting a common text to `few_index_rows` costs more than reading
// the few rows that answer it).
inline constexpr std::int64_t probe_index_rows = 32;
inline constexpr std::int64_t probe_window = 16;

// How many rows `index` names for the MATCH text: none (then none matches, since it names
// every row that may), fewer than `few_index_rows`, or more. `Db` is the connection (this
// header stays below the database layer).
enum class IndexRows { none, few, many };
// How many rows `index` names for the MATCH text, counted up to `cap`.
template <typename Db>
std::int64_t index_rows_up_to(Db& connection, std::string_view index, const std::string& match, std::int64_t cap) {
    const std::string text =
        fmt::format("SELECT COUNT(*) FROM (SELECT rowid FROM {0} WHERE {0} MATCH ?1 LIMIT ?2)", index);
    return connection.query_int(text, match, cap).value_or(cap);
}
template <typename Db>
IndexRows index_rows(Db& connection, std::string_view index, const std::string& match) {
    const std::int64_t named = index_rows_up_to(connection, index, match, few_index_rows);
    return named == 0 ? IndexRows::none : named < few_index_rows ? IndexRows::few : IndexRows::many;
}

// The first `limit` matches among the rows `from` to `window` of a kind in its search
// order (an index walks it), appended to `found`, read in slices that double from
// `probe_window` rows: a text found often is answered after a few dozen rows. Each
// slice comes back in order, so the slices in turn keep it. `run(rows, bound)` lists
// the matches among the rows a fragment admits.
template <typename Run, typename Rows = decltype(std::declval<Run>()(std::string(), std::optional<std::string>()))>
Rows first_in_order(std::string_view table, std::string_view order, std::int64_t from, std::int64_t window,
                    std::int64_t limit, Run&& run, Rows found = {}) {
    for (std::int64_t size = std::max(from, probe_window);
         from < window && static_cast<std::int64_t>(found.size()) < limit; from += size, size *= 2) {
        const std::int64_t slice = std::min(size, window - from);
        auto more = run(fmt::format("id IN (SELECT id FROM {} ORDER BY {} LIMIT {} OFFSET {}) AND ", table, order,
                                    slice, from),
                        std::nullopt);
        for (auto& row : more) {
            if (static_cast<std::int64_t>(found.size()) >= limit) break;
            found.push_back(std::move(row));
        }
    }
    return found;
}

// A leg of a kind searched in its own order: a text its index names on few rows is
// read through the index; a commoner one from the kind's first rows in search order
// when they hold enough matches (those are then the first matches of all), else as the
// full count decides: through the index, or from the first 2,048 rows and then through
// the index (or every row, when the index cannot narrow the text). A MATCH text still
// to be looked up waits until the first rows have not answered.
template <typename Db, typename Run,
          typename Rows = decltype(std::declval<Run>()(std::string(), std::optional<std::string>()))>
Rows search_in_order_then_index(Db& connection, std::string_view table, std::string_view index,
                                std::string_view order, std::int64_t limit, const IndexMatch& lookup, Run&& run) {
    std::optional<Rows> first;
    if (!lookup.found()) {
        first = first_in_order(table, order, 0, probe_window, limit, run);
        if (static_cast<std::int64_t>(first->size()) >= limit) return std::move(*first);
    }
    const std::optional<std::string>& match = lookup.text();
    if (match && match->empty()) return {};
    const auto through_index = [&] { return run(substring_search_rows(index, match), match); };
    if (match) {
        const std::int64_t named = index_rows_up_to(connection, index, *match, probe_index_rows);
        if (named == 0) return {};
        if (named < probe_index_rows) return through_index();
    }
    Rows found = first ? std::move(*first) : first_in_order(table, order, 0, probe_window, limit, run);
    if (static_cast<std::int64_t>(found.size()) >= limit) return found;
    if (match && index_rows(connection, index, *match) == IndexRows::few) return through_index();
    found = first_in_order(table, order, probe_window, 2048, limit, run, std::move(found));
    if (static_cast<std::int64_t>(found.size()) >= limit) return found;
    return through_index();
}

}  // namespace qalo
