/*
 * Words JSON values for error messages and puts object members in key order. The canonical text
 * comes from copying the value into nlohmann's key-sorted type and dumping that, while
 * sorted_json() rebuilds it in the insertion-ordered type. Both recurse through objects and
 * arrays, and array elements keep their places.
 */
#include "util/json_text.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qalo {
namespace {

// nlohmann::json keeps object members in a std::map: byte order of the keys.
nlohmann::json sorted(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted(it.value());
            return out;
        }
        case Json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const Json& element : value) out.push_back(sorted(element));
            return out;
        }
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
        case Json::value_t::number_float: return value.get<double>();
        case Json::value_t::string: return value.get_ref<const std::string&>();
        // Null lands here, as do kinds that JSON text has no form for.
        default: return nullptr;
    }
}

}  // namespace

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: {
            std::string text = fmt::format("{}", value.get<double>());
            // A whole number prints without a fraction, so 5.0 arrives as "5" and gets ".0" back,
            // or it would read like an integer. Texts such as 1e+20, nan and inf hold an 'e' or
            // 'n' and stay as they are.
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        // dump() supplies the quotes and escapes, so a line break inside the string cannot split
        // the message.
        case Json::value_t::string: return fmt::format("string {}", value.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string json_type_mismatch(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::string canonical_json_text(const Json& value) {
    return sorted(value).dump();
}

Json sorted_json(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(sorted_json(item));
        return out;
    }
    if (!value.is_object()) return value;
    // Pointers spare a copy of each key; they stay valid because value is not changed while they
    // are in use.
    std::vector<const std::string*> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    Json out = Json::object();
    // Json keeps insertion order, so adding the members in sorted order is what fixes their order
    // in the result.
    for (const std::string* key : keys) out[*key] = sorted_json(value.at(*key));
    return out;
}

}  // namespace qalo
