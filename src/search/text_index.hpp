#pragma once
#include <optional>
#include <string>
#include <string_view>

// Narrowing a substring search through a kind's trigram index. Each record text is
// indexed with two padding characters after it, so a piece of one or two characters
// always starts a trigram, and a longer piece holds its own.
namespace qalo {

class Connection;

// The MATCH text that finds every row of `index` that may hold `query` (a superset:
// the index folds case more widely than LIKE and keeps no positions; the LIKE then
// decides). An empty text: no row can hold it. None: the index cannot narrow this
// query (too common a short piece, or a case the index folds differently), so every
// row is read. `index` is one of the fixed index names of the schema.
// With `one_list`, a query of three characters or more is named by one of its trigrams
// alone: a wider superset, read from one list instead of several.
std::optional<std::string> substring_index_match(Connection& connection, std::string_view index,
                                                 std::string_view query, bool one_list = false);

// The rows of `index` as its totals record counts them, which every insert and delete
// of its table passes through: the table's count without reading the table. None when
// the record is missing or unreadable, or this connection has a write transaction open
// (its totals are written at the commit); a read transaction sees its snapshot's count.
std::optional<std::int64_t> indexed_row_count(Connection& connection, std::string_view index);

}  // namespace qalo
