#pragma once
#include <string_view>

#include "knowledge/evidence_pack.hpp"

// The answer contracts read of the evidence sent to the model the permitted project
// ids and, of each source, its id, kind, record id, text and trust label.
namespace qalo {

inline constexpr std::string_view model_reading_trust = "model_reading";

}  // namespace qalo
