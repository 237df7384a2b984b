/*
 * Reads an integer array argument for command handlers, refusing the call through args.fail under
 * the argument's own key when the shape is wrong.
 */
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/args.hpp"

namespace qalo::commands {

// An argument holding an array of integers.
inline std::vector<std::int64_t> int_list(const CommandArgs& args, std::string_view key) {
    const Json value = args.value(key);
    if (!value.is_array()) args.fail(key, "expected an array of integers");
    std::vector<std::int64_t> out;
    // [3, 7] gives 3 and 7 in that order, and an empty array gives an empty vector. [3, 2.0] is
    // refused as a whole, because the JSON library keeps 2.0 as a floating-point number.
    for (const Json& item : value) {
        if (!item.is_number_integer()) args.fail(key, "expected an array of integers");
        out.push_back(item.get<std::int64_t>());
    }
    return out;
}

}  // namespace qalo::commands
