#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "db/capture_triggers.hpp"
#include "sync/formats.hpp"
#include "util/json.hpp"

namespace qalo {

class Connection;
class WriteTransaction;
class Statement;

// What sync takes from the world besides the database: the clock in Unix milliseconds
// and fresh UUIDs. Tests hand in their own.
struct SyncEnvironment {
    std::function<std::int64_t()> now_ms;
    std::function<std::string()> new_uuid;
    // A state above `chunk_above` bytes travels in chunks filled up to `chunk_fill` bytes;
    // tests lower both to see chunks without megabytes of rows.
    std::uint64_t chunk_above = 8'388'608;
    std::uint64_t chunk_fill = 1'048'575;
    // The most a whole state may hold (128 MiB); tests lower it.
    std::uint64_t state_limit = 134'217'728;
    // A long fold or merge commits after this many rows or this long holding the write lock,
    // whichever comes first, so no user write waits long.
    std::size_t batch_rows = 100000;
    std::chrono::milliseconds batch_time{700};
    // Told each step a crash could come after ("connect:manifest", "export:chunks", …): the
    // crash tests end the process there.
    std::function<void(std::string_view step)> reached;
    void reach(std::string_view step) const {
        if (reached) reached(step);
    }
    // Runs where an import lets waiting writers in, between its batches (tests write there).
    std::function<void()> between_batches;
    // How long the run's connection waits for a lock another holds, and how many times a batch
    // waits so before the run gives up: writers as fast as they are answered may keep it that long.
    std::chrono::milliseconds busy_timeout{5000};
    int write_attempts = 3;
};

// BEGIN IMMEDIATE for one batch of a sync pass; a lock kept past the busy timeout is waited
// for again, a few times, before the batch fails with SyncError(SYNC_DB_WRITE).
std::unique_ptr<WriteTransaction> begin_sync_batch(Connection& connection, const SyncEnvironment& env);

// When a batched step is due to commit: after `batch_rows` rows or `batch_time` since the
// last commit.
class BatchClock {
public:
    explicit BatchClock(const SyncEnvironment& env) : env_(env), started_(std::chrono::steady_clock::now()) {}
    bool due(std::size_t rows = 1) {
        rows_ += rows;
        if (rows_ < env_.batch_rows && std::chrono::steady_clock::now() - started_ < env_.batch_time) return false;
        rows_ = 0;
        started_ = std::chrono::steady_clock::now();
        return true;
    }

private:
    const SyncEnvironment& env_;
    std::size_t rows_ = 0;
    std::chrono::steady_clock::time_point started_;
};
const SyncEnvironment& system_sync_environment();

// The registry entry of exactly that name, or none.
const SyncTableSpec* find_table_spec(std::string_view table);

// The name between double quotes; anything but ASCII letters, digits and "_" is refused.
std::string quote_identifier(std::string_view name);

// "<key>=?1 AND CAST(<key> AS TEXT)=?1": the row whose key has exactly the text ?1. The first
// term lets SQLite use the key's index (a bare CAST would scan the table).
std::string key_match_sql(std::string_view quoted_key_column);

// The row key a JSON value gives: an integer's decimal text or a non-empty string.
std::optional<std::string> row_key_text(const Json& value);

// One text naming a table's row (by key) or entity (by uid), for in-memory lookups.
std::string sync_row_id(std::string_view table, std::string_view key_or_uid);

// The same pair unjoined: containers of sync_row_id texts are searched by it without making
// the text, which a merge would otherwise do several times for every record.
struct RowId {
    std::string_view table, key_or_uid;
};
struct RowIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view row_id) const noexcept;
    std::size_t operator()(RowId row_id) const noexcept;
};
struct RowIdEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    bool operator()(RowId a, std::string_view b) const noexcept;
    bool operator()(std::string_view a, RowId b) const noexcept { return (*this)(b, a); }
};
template <typename Value>
using RowIdMap = std::unordered_map<std::string, Value, RowIdHash, RowIdEqual>;
using RowIdSet = std::unordered_set<std::string, RowIdHash, RowIdEqual>;

// The row's uid across devices, created on first use ("blob:<hash>" for material files).
std::string entity_uid(Connection& connection, const SyncEnvironment& env, std::string_view table,
                       std::string_view local_key);
// A fresh uid for a row known to have none yet.
std::string add_entity_uid(Connection& connection, const SyncEnvironment& env, std::string_view table,
                           std::string_view local_key);
// The uid add_entity_uid gives such a row, for a caller that writes many at once.
std::string new_entity_uid(const SyncEnvironment& env, std::string_view table, std::string_view local_key);
// The uid of a row this device knows of, without making one.
std::optional<std::string> find_entity_uid(Connection& connection, std::string_view table, std::string_view local_key);
std::optional<std::string> local_key_for_uid(Connection& connection, std::string_view table, std::string_view uid);
// Above every key of the table and every integer key ever given out for it.
std::string next_local_key(Connection& connection, const SyncTableSpec& spec);

struct RowVersion {
    Json row;
    FieldStamps fields;
    bool deleted = false;
    // The stored texts when they are what the writer makes of `row` and `fields`, else empty.
    std::string row_text, fields_text;
};
std::optional<RowVersion> read_row_version(Connection& connection, std::string_view table, std::string_view key);

using AppliedSequences = std::map<std::string, std::uint64_t>;
AppliedSequences applied_sequences(Connection& connection);

// Refuses what no column can hold: nested values and integers above the signed range.
void check_sql_value(const Json& value);
void bind_json_value(Statement& statement, int index, const Json& value);

// Deletes the local row (works first lose what hangs on them) and marks its entity deleted.
void delete_synced_row(Connection& connection, const SyncTableSpec& spec, std::string_view key);

// The device's one sequence counter: returns the current value (at least 1) and advances it.
std::int64_t take_next_seq(Connection& connection);

// Which versions a state of this device has carried: the versions that stood when its
// newest state was written or proved unchanged. A tombstone is collected only once peers
// have had it from here, else they would wait for this device's word on it for ever.
void note_published_versions(Connection& connection);
// Versions up to the mark (by rowid) were published; none before the first state.
std::optional<std::int64_t> published_versions_mark(Connection& connection);
void lower_published_versions_mark(Connection& connection);
void forget_published_versions(Connection& connection);

// The largest edited_at_ms and seq among stamps (0 when none).
std::int64_t newest_edit_ms(const FieldStamps& stamps);
std::uint64_t newest_seq(const FieldStamps& stamps);

}  // namespace qalo
