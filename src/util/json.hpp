#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qalo {

// Results keep the key order they are built in.
using Json = nlohmann::ordered_json;

// The value as JSON, or null when there is none: a record through its to_json, any
// other value as nlohmann converts it. `Out` is a parameter only so that this header
// needs no more than the forward declaration.
template <typename T, typename Out = Json>
Out json_or_null(const std::optional<T>& value) {
    if (!value) return Out(nullptr);
    if constexpr (requires { { to_json(*value) } -> std::convertible_to<Out>; }) {
        return to_json(*value);
    } else {
        return Out(*value);
    }
}

// Each record through its to_json (or through `write`), in order.
template <typename Record, typename Out = Json>
Out json_array_of(const std::vector<Record>& records) {
    Out out = Out::array();
    for (const Record& record : records) out.push_back(to_json(record));
    return out;
}
template <typename Record, typename Out = Json>
Out json_array_of(const std::vector<Record>& records, Out (*write)(const Record&)) {
    Out out = Out::array();
    for (const Record& record : records) out.push_back(write(record));
    return out;
}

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
