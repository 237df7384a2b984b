#pragma once
#include <nlohmann/json_fwd.hpp>

namespace qalo {

// Results keep the key order they are built in.
using Json = nlohmann::ordered_json;

}  // namespace qalo
