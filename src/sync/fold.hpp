#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/formats.hpp"
#include "sync/record_spool.hpp"
#include "sync/registry.hpp"

namespace qalo {

class Connection;
struct SyncEnvironment;
struct SyncTableSpec;

// Versions every live synced row from the journal and the tables (a changed field takes
// the stamp of the edit that changed it last, an unexplained change the fold's own),
// tombstones rows that disappeared, empties the journal, and returns every row state in
// (table, key) byte order. Runs inside the caller's write transaction.
std::vector<RecordState> fold_pending_edits(Connection& connection, const SyncEnvironment& env,
                                            std::string_view device_id, std::int64_t fold_seq);

// Where a long step lets other writers in: the caller commits what is done and begins its
// next write transaction. Every version is whole at each call.
using CommitPoint = std::function<void()>;

// One live row as the fold versioned it: its texts in the writer's form (the stamps may be
// stored in another form that reads the same) and its references waiting for their uids.
// The fold is done with them: the sink may keep them.
struct FoldedRow {
    const SyncTableSpec* spec;
    std::string key, uid, row_text, fields_text;
    std::vector<RecordSpool::WaitingRef> refs;
    std::exception_ptr unreadable_refs;  // the record cannot be written; the version stands
};
using FoldedRowSink = std::function<void(FoldedRow&&)>;

// The fold without the row states: what the import needs before it merges. With a
// commit point it is called as the batch clock says (registry.hpp); edits journaled meanwhile stay
// for the next fold. `journaled_only` folds just the rows the journal names: what changed
// since the last fold while capture was on. `folded` sees every live row versioned.
// `seen`: the peer file an import is merging, and the rows of it merged already; an edit of
// such a row was made over the peer's version of it and has seen that file.
struct SeenPeerFile {
    std::string device;
    std::uint64_t seq = 0;
    const RowIdSet* rows = nullptr;
};
void fold_into_row_versions(Connection& connection, const SyncEnvironment& env, std::string_view device_id,
                            std::int64_t fold_seq, const CommitPoint& commit_point = {}, bool journaled_only = false,
                            const FoldedRowSink& folded = {}, const SeenPeerFile* seen = nullptr);

// Whether the versions stood for every live row when the last full fold ended and every
// change since went to the journal (the same device, dataset, generation and schema, and no
// merge since): then the journal names every row a fold must look at. Only for a journal
// small enough to fold in one batch.
bool journal_fold_suffices(Connection& connection, const SyncEnvironment& env);
// After a change the journal may not show: a merge writes rows with capture off.
void forget_full_fold(Connection& connection);

// Every stored row version as a record, in (table, key) order; the streamed form hands
// them over one by one, so no caller must hold them all.
std::vector<RecordState> read_row_states(Connection& connection, const SyncEnvironment& env);
void for_each_row_state(Connection& connection, const SyncEnvironment& env,
                        const std::function<void(RecordState&&)>& take);
// The same records as record_bytes writes them, each stored text that is in the writer's
// form already taken as it is.
// With `tombstones_only` just the deleted rows; every record comes with its table and key.
void for_each_record_text(Connection& connection, const SyncEnvironment& env,
                          const std::function<void(std::string&&)>& take);
void for_each_record_text(Connection& connection, const SyncEnvironment& env, bool tombstones_only,
                          const std::function<void(std::string_view table, std::string_view key, std::string&&)>& take);

}  // namespace qalo
