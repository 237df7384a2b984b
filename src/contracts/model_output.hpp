#pragma once
#include <cstddef>
#include <string_view>

#include "ai/output_error.hpp"
#include "util/json_reader.hpp"

// The prelude of every strict model-output reader: size, code fence, JSON, depth.
namespace qalo {

inline constexpr std::size_t model_output_max_bytes = 2'097'152;
inline constexpr std::size_t model_output_max_depth = 64;

// The AI_OUTPUT_ errors of the prelude and of the readable-document checks.
AiOutputError output_too_large();
AiOutputError output_invalid_json();
AiOutputError output_too_deep();
AiOutputError output_schema_mismatch();

// 1 for a scalar or an empty container, else 1 plus the deepest member (keys not counted).
std::size_t json_depth(const Json& value);

// The reply as one JSON value: over 2 MiB, not one JSON value after the fence is
// removed (128 nested containers included), or deeper than 64 throw AiOutputError.
// Repeated keys keep their last value and are remembered for the record readers.
JsonDocument read_model_json(std::string_view reply);

}  // namespace qalo
