#pragma once
#include <cstdint>
#include <optional>

#include "db/json_rows.hpp"

namespace qalo {

// An absent value binds NULL.
inline SqlParam optional_param(const std::optional<std::int64_t>& value) {
    return value ? SqlParam(*value) : SqlParam(nullptr);
}

}  // namespace qalo
