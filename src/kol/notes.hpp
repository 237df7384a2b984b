#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

struct NoteInput {
    std::int64_t expert_id = 0;
    std::optional<std::int64_t> work_id;
    std::optional<std::int64_t> inbox_id;
    std::string content;
    std::int64_t occurred_at = 0;
};

// Stores one note (or answers the note already made from that inbox item for the
// same expert), links its work to the expert and records the activity event.
Json insert_kol_note(Connection& connection, const NoteInput& input);

// Notes with their expert's name, institution and department and the work's title;
// newest interaction first. No expert lists every expert's notes.
std::vector<Json> query_kol_notes(Connection& connection, std::optional<std::int64_t> expert_id);

}  // namespace qalo
