#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace qalo {

class Connection;

// {"record", "token"} of one record by kind (work, task, waiting, calendar, resume,
// resume_point, inbox, kol_note, kol_insight): its row by column name, and the SHA-256
// of the kind, ":", the id, ":" and the record's compact text. None for another kind
// or a record that is gone.
std::optional<Json> snapshot_entity_json(Connection& connection, std::string_view kind, std::int64_t id);

}  // namespace qalo
