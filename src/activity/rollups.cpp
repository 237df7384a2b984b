/*
 * Moves old activity events into daily totals and keeps those totals unique when a work or
 * workspace goes away. Folding repeats one locked step: choose an id range, group its old events,
 * add the groups to the totals, delete the events and commit. The id range and the cutoff select
 * the same rows for counting and for deleting, so both must stay identical in the two statements.
 * Merging runs separately, before the owner's row is deleted.
 */
#include "activity/rollups.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// Filled by position in read_groups, so the field order must follow the column order of its
// SELECT.
struct RollupGroup {
    std::string date;
    std::optional<std::int64_t> workspace_id;
    std::optional<std::int64_t> work_id;
    std::string event_type;
    std::int64_t count = 0;
    std::int64_t first_at = 0;
    std::int64_t last_at = 0;
    std::string sample;
};

// The next batch: the rows from the oldest-id event below the cutoff up to the one
// `max_events` further on, by id, so that its deletion stays on neighbouring pages
// even when writers back-dated their events. None when nothing is left to fold.
struct IdRange {
    std::int64_t first, last;
};

std::optional<IdRange> next_batch(Connection& connection, std::int64_t cutoff, std::int64_t max_events) {
    // With no old event the id-ordered query below would walk the whole table to find nothing;
    // this check ends the run first.
    if (connection.query_int("SELECT EXISTS(SELECT 1 FROM activity_events WHERE timestamp < ?1)", cutoff).value_or(0) ==
        0) {
        return std::nullopt;
    }
    // NOT INDEXED: walk the table by id rather than sort the old events by id.
    const auto first = connection.query_int(
        "SELECT id FROM activity_events NOT INDEXED WHERE timestamp < ?1 ORDER BY id LIMIT 1", cutoff);
    if (!first) return std::nullopt;
    // Both ends count old events only. With old ids 4, 7, 9, 12 and max_events 3, first is 4 and
    // OFFSET 2 gives last 9.
    const auto last = connection.query_int(
        "SELECT id FROM activity_events NOT INDEXED WHERE timestamp < ?1 AND id >= ?2 ORDER BY id LIMIT 1 OFFSET ?3",
        cutoff, *first, max_events - 1);
    // Fewer than max_events old events remain when last is empty, so the range is left open at the
    // top and takes them all.
    return IdRange{*first, last.value_or(std::numeric_limits<std::int64_t>::max())};
}

// GROUP BY puts nulls together, so events without a work form one group. The sample is the start
// of one event's text in the group.
std::vector<RollupGroup> read_groups(Connection& connection, std::int64_t cutoff, const IdRange& range) {
    Statement statement = connection.query(
        "SELECT date(timestamp,'unixepoch','localtime'),workspace_id,work_id,event_type,COUNT(*),MIN(timestamp),"
        "MAX(timestamp),substr(display_text,1,200) FROM activity_events NOT INDEXED WHERE timestamp < ?1 AND id "
        "BETWEEN ?2 AND ?3 GROUP BY date(timestamp,'unixepoch','localtime'),workspace_id,work_id,event_type",
        cutoff, range.first, range.last);
    std::vector<RollupGroup> groups;
    while (statement.step()) {
        groups.push_back(RollupGroup{statement.get_text(0), statement.get_opt_int(1), statement.get_opt_int(2),
                                     statement.get_text(3), statement.get_int(4), statement.get_int(5),
                                     statement.get_int(6), statement.get_text(7)});
    }
    return groups;
}

struct OwnerColumns {
    std::string_view owner;
    std::string_view other;
};

// The names are pasted into SQL text, where a column cannot be a bound parameter, so they come
// from these literals alone.
OwnerColumns owner_columns(RollupOwner owner) {
    switch (owner) {
        case RollupOwner::Work: return {"work_id", "workspace_id"};
        case RollupOwner::Workspace: return {"workspace_id", "work_id"};
    }
    return {"work_id", "workspace_id"};
}

}  // namespace

std::int64_t compact_activity_events_batch(Connection& connection, std::int64_t cutoff, std::int64_t max_events) {
    // The write lock is taken before the range is read, so no other connection can add or change
    // events between counting and deleting.
    WriteTransaction transaction = begin_immediate(connection);
    // At least one event per batch keeps the OFFSET from going negative and makes a result of 0
    // mean that nothing was left.
    const auto range = next_batch(connection, cutoff, std::max<std::int64_t>(max_events, 1));
    if (!range) return 0;
    for (const RollupGroup& group : read_groups(connection, cutoff, *range)) {
        // A day split between batches adds up here: 10000 events and then 500 give 10500. COALESCE
        // makes null owners collide, since a unique index treats nulls as distinct. The first
        // non-empty sample stays.
        connection.execute(
            "INSERT INTO daily_activity_rollups(rollup_date,workspace_id,work_id,event_type,event_count,first_at,"
            "last_at,sample_text,created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(rollup_date,"
            "COALESCE(workspace_id,0),COALESCE(work_id,0),event_type) DO UPDATE SET "
            "event_count=event_count+excluded.event_count,first_at=MIN(first_at,excluded.first_at),"
            "last_at=MAX(last_at,excluded.last_at),sample_text=CASE WHEN daily_activity_rollups.sample_text='' THEN "
            "excluded.sample_text ELSE daily_activity_rollups.sample_text END",
            group.date, group.workspace_id, group.work_id, group.event_type, group.count, group.first_at,
            group.last_at, group.sample, unix_now());
    }
    const std::int64_t deleted = connection.execute(
        "DELETE FROM activity_events NOT INDEXED WHERE timestamp < ?1 AND id BETWEEN ?2 AND ?3", cutoff,
        range->first, range->last);
    commit_transaction(transaction);
    return deleted;
}

std::int64_t compact_activity_events(Connection& connection, std::int64_t cutoff) {
    std::int64_t total = 0;
    while (const std::int64_t deleted = compact_activity_events_batch(connection, cutoff, rollup_batch_events)) {
        total += deleted;
        // The batch has committed by now, so the write lock is free for others to take.
        give_way_to_waiting_writers(connection);
    }
    return total;
}

void merge_rollups_of_deleted_owner(Connection& connection, RollupOwner owner, std::int64_t owner_id) {
    const OwnerColumns c = owner_columns(owner);
    // `keep` is the row that already has no owner; `gone` the owner's row of the same key.
    const std::string same_key = fmt::format(
        "keep.{0} IS NULL AND keep.rollup_date=gone.rollup_date AND COALESCE(keep.{1},0)=COALESCE(gone.{1},0) AND "
        "keep.event_type=gone.event_type",
        c.owner, c.other);
    // Must run before the DELETE, which removes the counts added here: a kept row of 3 and an
    // owner's row of 2 become 5. Owner rows without an ownerless twin match nothing and stay for
    // the foreign key to change.
    connection.execute(
        fmt::format("UPDATE daily_activity_rollups AS keep SET event_count=keep.event_count+gone.event_count,"
                    "first_at=MIN(keep.first_at,gone.first_at),last_at=MAX(keep.last_at,gone.last_at),"
                    "sample_text=CASE WHEN keep.sample_text='' THEN gone.sample_text ELSE keep.sample_text END,"
                    "created_at=MIN(keep.created_at,gone.created_at) FROM daily_activity_rollups AS gone "
                    "WHERE gone.{0}=?1 AND {1}",
                    c.owner, same_key),
        owner_id);
    // The same key condition as above limits this to rows whose counts were just added to another
    // row.
    connection.execute(
        fmt::format("DELETE FROM daily_activity_rollups AS gone WHERE gone.{0}=?1 AND EXISTS(SELECT 1 FROM "
                    "daily_activity_rollups AS keep WHERE {1})",
                    c.owner, same_key),
        owner_id);
}

}  // namespace qalo
