#pragma once
#include <nlohmann/json.hpp>

#include "util/coded_error.hpp"
#include "util/json.hpp"

namespace qalo {

// A coded failure as stored states and events carry it: {code, params, text}, the params
// in the order the failure names them.
inline Json failure_json(const CodedError& error) {
    Json params = Json::object();
    for (const auto& [name, value] : error.params()) params[name] = value;
    return Json{{"code", error.code()}, {"params", std::move(params)}, {"text", error.message()}};
}

}  // namespace qalo
