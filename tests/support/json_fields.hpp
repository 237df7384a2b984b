#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace qalo::testing {

// The keys of an object in the order they are written.
inline std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The `id` members of a list of rows, in list order.
inline std::vector<std::int64_t> ids_of(const Json& rows) {
    std::vector<std::int64_t> ids;
    for (const Json& row : rows) ids.push_back(row["id"].get<std::int64_t>());
    return ids;
}

}  // namespace qalo::testing
