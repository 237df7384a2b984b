#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace qalo {

// A row member that is an integer; none when absent or of another type.
inline std::optional<std::int64_t> row_int(const Json& row, std::string_view key) {
    const auto found = row.find(key);
    if (found == row.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

// A row member that is a text; empty otherwise.
inline std::string row_text(const Json& row, std::string_view key) {
    const auto found = row.find(key);
    return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace qalo
