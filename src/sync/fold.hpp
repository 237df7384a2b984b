#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "sync/formats.hpp"

namespace qalo {

class Connection;
struct SyncEnvironment;

// Versions every live synced row from the journal and the tables (a changed field takes
// the stamp of the edit that changed it last, an unexplained change the fold's own),
// tombstones rows that disappeared, empties the journal, and returns every row state in
// (table, key) byte order. Runs inside the caller's write transaction.
std::vector<RecordState> fold_pending_edits(Connection& connection, const SyncEnvironment& env,
                                            std::string_view device_id, std::int64_t fold_seq);

// Every stored row version as a record, in (table, key) order.
std::vector<RecordState> read_row_states(Connection& connection, const SyncEnvironment& env);

}  // namespace qalo
