#pragma once
#include <nlohmann/json.hpp>

#include "util/coded_error.hpp"

namespace qalo {

// A coded failure as stored states and events carry it: {code, params, text}.
inline nlohmann::json failure_json(const CodedError& error) {
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [name, value] : error.params()) params[name] = value;
    return {{"code", error.code()}, {"params", std::move(params)}, {"text", error.message()}};
}

}  // namespace qalo
