#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.hpp"

// Where the record behind a knowledge source lives now, so that stored packs can be
// opened and checked after records change or disappear.
namespace qalo {

class Connection;
struct EvidencePack;

// The table a locatable kind is read from, aliases included (task_open → tasks);
// none for every other kind, so no text of a caller's ever names a table.
std::optional<std::string_view> knowledge_source_table(std::string_view kind);

// The location object: {available, entity_id, entity_kind} and, for a found record,
// its work, expert, workspace and path (or a segment's material, blob, revision and
// locator). A missing record or an unknown kind is available false, never an error;
// only a failing query throws DbError.
Json locate_knowledge_source(Connection& connection, std::string_view kind, std::int64_t entity_id);

// Replaces each source's location by where it is now; a location marked remote_only
// is left alone, and a deleted source is never available. Stops at the first failure.
void refresh_evidence_locations(Connection& connection, EvidencePack& pack);

}  // namespace qalo
