#pragma once
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace qalo {

// How a refusal names a JSON value: null, boolean `true`, integer `5`, floating point
// `5.0`, string "x", sequence, map.
std::string describe_json_value(const Json& value);

// `invalid type: string "true", expected a boolean`.
std::string json_type_mismatch(const Json& found, std::string_view expected);

// Compact text with the members of every object in ascending byte order of their
// keys, at every depth: equal values always give equal text.
std::string canonical_json_text(const Json& value);

// The value itself in that order, for placing inside a larger value.
Json sorted_json(const Json& value);

}  // namespace qalo
