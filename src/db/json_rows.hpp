#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// A value bound by position; a bool binds 0 or 1.
using SqlParam = std::variant<std::nullptr_t, std::int64_t, double, std::string, bool>;

// Runs one statement (prepared afresh) and answers every row as a JSON object keyed by
// column name, keys in ascending byte order: integers and reals as numbers (a
// non-finite real as null), text as a string, NULL and blobs as null. The number of
// parameters must equal the statement's. Failures are DbError::sqlite.
std::vector<Json> query_json_rows(Connection& connection, std::string_view sql,
                                  const std::vector<SqlParam>& params = {});

// The object with its members in ascending byte order of their keys (the form the
// stored snapshots and compared records use).
Json with_sorted_keys(const Json& object);

// Equality of JSON values where the member order of objects does not count.
bool same_json_value(const Json& a, const Json& b);

}  // namespace qalo
