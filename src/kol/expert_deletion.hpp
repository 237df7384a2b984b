#pragma once
#include <cstdint>
#include <string_view>

namespace qalo {

class Connection;

// Removes an expert with its notes, drafts, insights, follow-up links and materials in
// one transaction, after the typed name and the revision the user saw both match;
// everything that goes is first marked as a deleted knowledge source. Blob files stay
// for the material maintenance.
void delete_kol_expert_records(Connection& connection, std::int64_t id, std::string_view confirmation_name,
                               std::int64_t expected_revision);

}  // namespace qalo
