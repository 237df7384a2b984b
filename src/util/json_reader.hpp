#pragma once
#include <stdexcept>
#include <string_view>

#include "util/json.hpp"

// The one reader for JSON that comes from outside the program (model replies and
// the like): deep nesting is refused before anything can walk or copy it.
namespace qalo {

inline constexpr int outside_json_max_depth = 128;

class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws JsonReadError for text that is not JSON, holds invalid UTF-8 in a string,
// or nests arrays and objects deeper than outside_json_max_depth.
Json parse_outside_json(std::string_view text);

}  // namespace qalo
