#pragma once
#include <cstdint>

namespace qalo {

class Connection;

// Events per roll-up transaction, so that the write lock is held briefly even when
// a year of file events is folded at once.
inline constexpr std::int64_t rollup_batch_events = 10000;

// Folds the events older than `cutoff` (Unix seconds) into one row per local day,
// workspace, work and event type of `daily_activity_rollups`, then deletes them.
// Runs batches of at most `rollup_batch_events` events, each in its own
// BEGIN IMMEDIATE transaction that counts and deletes the same events; writers waiting
// on other connections go first between batches. A failing batch is rolled back whole
// and ends the run. Returns the number deleted.
std::int64_t compact_activity_events(Connection& connection, std::int64_t cutoff);

// One such batch, in one transaction: the events below the cutoff among the rows
// from the lowest such id on, at most `max_events` of them. Returns the number
// deleted; 0 when nothing older than the cutoff is left.
std::int64_t compact_activity_events_batch(Connection& connection, std::int64_t cutoff, std::int64_t max_events);

// Whose deletion sets a roll-up column to null.
enum class RollupOwner { Work, Workspace };

// Before a work or workspace row is deleted, inside the caller's transaction: rows
// of that owner whose key would collide, once the foreign key sets the owner to
// null, with a row that already has no owner are added into that row and removed.
void merge_rollups_of_deleted_owner(Connection& connection, RollupOwner owner, std::int64_t owner_id);

}  // namespace qalo
