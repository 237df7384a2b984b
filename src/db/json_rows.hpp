#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace qalo {

class Connection;
class Statement;

// A value bound by position; a bool binds 0 or 1.
using SqlParam = std::variant<std::nullptr_t, std::int64_t, double, std::string, bool>;

// Runs one statement (prepared afresh) and answers every row as a JSON object keyed by
// column name, keys in ascending byte order: integers and reals as numbers (a
// non-finite real as null), text as a string, NULL and blobs as null. The number of
// parameters must equal the statement's. Failures are DbError::sqlite.
std::vector<Json> query_json_rows(Connection& connection, std::string_view sql,
                                  const std::vector<SqlParam>& params = {});

// One row of visit_canonical_rows: the canonical text of the object query_json_rows
// would answer for it (canonical_json_text of that object), and its members on demand.
// Valid only during the visit.
class CanonicalRow {
public:
    CanonicalRow(std::string_view text, void* statement, const void* order)
        : text_(text), statement_(statement), order_(order) {}

    std::string_view text() const { return text_; }
    // The member as query_json_rows holds it; null when the row has none.
    Json member(std::string_view name) const;

private:
    std::string_view text_;
    void* statement_;
    const void* order_;
};

// One row of visit_json_rows: its members, or the whole object query_json_rows would
// answer for it, built on demand. Valid only during the visit.
class JsonRow {
public:
    JsonRow(void* statement, const void* order) : statement_(statement), order_(order) {}

    Json member(std::string_view name) const;
    Json object() const;

private:
    void* statement_;
    const void* order_;
};

// query_json_rows with each row handed over as it comes, so that a long result can be
// filtered and counted while only the rows kept become objects.
void visit_json_rows(Connection& connection, std::string_view sql, const std::vector<SqlParam>& params,
                     const std::function<void(const JsonRow&)>& visit);

// query_json_rows without the objects: each row handed over as its canonical text, so
// that a long result can be measured and ranked before anything of it is kept.
void visit_canonical_rows(Connection& connection, std::string_view sql, const std::vector<SqlParam>& params,
                          const std::function<void(const CanonicalRow&)>& visit);

// visit_canonical_rows a row at a time: the statement stays open between the rows,
// so a reader that stops early has stepped no row it did not use. The connection must
// outlive it.
class CanonicalCursor {
public:
    CanonicalCursor(Connection& connection, std::string_view sql, const std::vector<SqlParam>& params);
    CanonicalCursor(CanonicalCursor&&) noexcept;
    CanonicalCursor& operator=(CanonicalCursor&&) noexcept;
    ~CanonicalCursor();

    // The next row, valid until the next call; none once the rows have ended.
    std::optional<CanonicalRow> next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The object with its members in ascending byte order of their keys (the form the
// stored snapshots and compared records use).
Json with_sorted_keys(const Json& object);

// Equality of JSON values where the member order of objects does not count.
bool same_json_value(const Json& a, const Json& b);

// How a record reads a column, and so how the column is written: get_int, get_opt_int
// (NULL as null), get_text (NULL as ""), get_opt_text, get_int != 0 as a boolean.
enum class ColumnAs { integer, optional_integer, text, optional_text, flag };

// One member of a row's object: its key, the column it comes from, how it reads.
struct JsonColumn {
    std::string_view key;
    int column;
    ColumnAs as;
};

// Every row the statement steps through as one JSON array of objects with these
// members in this order, written as the dump of the records' to_json would be: a long
// list built without records or a tree of them.
JsonText json_array_of_rows(Statement& statement, std::span<const JsonColumn> members);

}  // namespace qalo