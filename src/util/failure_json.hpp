#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/coded_error.hpp"
#include "util/json.hpp"

namespace qalo {

// A coded failure as replies, stored states and events carry it: {code, params, text},
// the params in the order the failure names them.
inline Json failure_json(std::string_view code, const ErrorParams& named, std::string_view text) {
    Json params = Json::object();
    for (const auto& [name, value] : named) params[name] = value;
    return Json{{"code", code}, {"params", std::move(params)}, {"text", text}};
}

inline Json failure_json(const CodedError& error) {
    return failure_json(error.code(), error.params(), error.message());
}

}  // namespace qalo
