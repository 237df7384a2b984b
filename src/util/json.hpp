#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qalo {

// Results keep the key order they are built in.
using Json = nlohmann::ordered_json;

// The first value whose "id" is that integer; an id of another type never matches.
template <typename JsonT>
std::optional<JsonT> find_json_record_by_id(std::vector<JsonT> values, std::int64_t id) {
    for (auto& value : values) {
        const auto member = value.find("id");
        if (member != value.end() && member->is_number_integer() && member->template get<std::int64_t>() == id) {
            return std::move(value);
        }
    }
    return std::nullopt;
}

}  // namespace qalo
