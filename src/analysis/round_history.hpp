#pragma once
#include <vector>

#include "analysis/snapshot.hpp"

namespace qalo {

class CognitionPass;
class Connection;
struct ScopedDirection;

inline constexpr std::size_t open_opinion_cap = 30;
inline constexpr std::size_t closed_opinion_cap = 200;
inline constexpr std::size_t work_digest_chars = 4000;
inline constexpr std::size_t arrangement_chars = 2000;

// Restricts a collected snapshot to the tickets' scopes and adds, per ticket, the
// secretary's earlier opinions and (for a work) a fresh digest; recounts the sources,
// keeps only the whole-workbench cut counts of what the restriction kept, stores the
// tickets and rehashes over the declared form. Builds a missing digest as it goes;
// otherwise only reads.
// `digests`: the pass the work digests are built in; none: one of its own.
// `directions`: the run's read of the user directions; none: a read of its own.
AnalysisSnapshot attach_round_history(Connection& connection, AnalysisSnapshot snapshot,
                                      const std::vector<RoundTicket>& tickets, CognitionPass* digests = nullptr,
                                      const std::vector<ScopedDirection>* directions = nullptr);

// Removes from the snapshot's context the records that resolved or deleted proposals
// produced or changed.
void drop_closed_items_from_context(Connection& connection, AnalysisSnapshot& snapshot);

}  // namespace qalo
