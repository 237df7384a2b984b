#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sync/formats.hpp"
#include "sync/registry.hpp"
#include "sync/rows.hpp"

namespace qalo {

class Connection;
struct SyncEnvironment;

// A has seen B when A's device had applied B's device up to B's sequence.
bool stamp_has_seen(const FieldStamp& a, const FieldStamp& b);
// Total order: time, device, sequence, context.
bool stamp_less(const FieldStamp& a, const FieldStamp& b);

// A peer record's stamps, read from their text into `read` when the reader left them there.
const FieldStamps& record_fields(const RecordState& record, FieldStamps& read);

struct MergeCounts {
    std::uint64_t applied = 0;
    std::uint64_t conflicts = 0;
};

// A peer's material file row: its name must follow the blob-name rule and carry its own hash,
// else SyncError(SYNC_BLOB_NAME) before anything opens by it.
void check_peer_blob_row(const Json& row, std::string_view hash);

// Merges peer records into this device's rows inside the import's transaction.
class PeerMerger {
public:
    PeerMerger(Connection& connection, const SyncEnvironment& env);
    // Starts the list of the rows one peer file of `device` holds.
    void begin_file(std::string_view device);
    // Writes the rows that waited for their parents and the links of the file's rows, once
    // every row they may point at is in place. A full snapshot that no longer holds a row the
    // peer sent before means the peer collected that tombstone: it counts as deleted there.
    void finish_file();
    // Before a commit between batches: the rows whose parents are in, and their links.
    void flush_ready() { writer_.flush_ready(); }
    // Raises each table's AUTOINCREMENT counter above every key this merger gave out, so a
    // row written between batches never takes a key a peer row is still to land on.
    void hold_keys();

    // Drops what the merger holds of a file rolled back: keys it cached, rows waiting.
    void forget(std::size_t incoming);
    // Reads every entity into memory when `incoming` records are many against the entities
    // here, so registering and translating them asks no query per record.
    void load_entities(std::size_t incoming);
    // The local key of the record's entity, registering a new one.
    std::string register_peer_entity(const RecordState& record);
    MergeCounts merge_peer_record(const RecordState& record, std::string_view peer_device);
    // The same for a record registered already, under the key registration gave it.
    MergeCounts merge_registered_record(const RecordState& record, std::string_view peer_device,
                                        const std::string& key);

private:
    std::optional<std::string> local_key_for(std::string_view table, std::string_view uid);
    bool key_has_entity(std::string_view table, std::string_view key);
    void add_entity(std::string_view table, std::string_view key, std::string_view uid, bool deleted, bool may_exist);
    std::string local_key_or_reserve(std::string_view table, std::string_view uid);
    Json translate_row(const RecordState& record, std::string_view local_key);
    void translate_typed_references(const RecordState& record, Json& row);
    void translate_scope_reference(const SyncTableSpec& spec, Json& row, const std::string& name,
                                   const std::string& uid);
    void translate_foreign_key(const SyncTableSpec& spec, Json& row, const std::string& name, const std::string& uid);
    void store_peer_base(std::string_view table, std::string_view key, std::string_view device,
                         std::string_view row_text, std::string_view stamps_text, bool deleted);
    void record_conflict(const std::string& id, std::string_view table, std::string_view key, std::string_view field,
                         std::string_view local_value, std::string_view remote_value, std::string_view base_value,
                         const FieldStamp* local, const FieldStamp* remote);
    void settle_conflicts(const RecordState& record, std::string_view key);
    void load_open_conflicts();
    void adopt_twin(std::string_view table, std::string_view peer_uid, std::string_view peer_key, const std::string& twin);

    // The steps of one record's merge: a row new here, or a merge with the version here field
    // by field, then its secondary keys and its deletion, then the writes.
    struct RecordMerge;
    MergeCounts merge_new_row(const RecordState& record, std::string_view peer_device, const std::string& key,
                              const SyncTableSpec& spec, const Json& remote, std::string&& remote_text,
                              std::string&& remote_stamps);
    MergeCounts merge_with_local(const RecordState& record, std::string_view peer_device, const std::string& key,
                                 const SyncTableSpec& spec, const Json& remote, const std::string& remote_text,
                                 const std::string& remote_stamps, const RowVersion& local);
    void merge_field(RecordMerge& merge, const std::string& name);
    void keep_secondary_key(RecordMerge& merge, const SecondaryKey& unique);
    std::optional<bool> decide_deletion(RecordMerge& merge);
    void write_merged(RecordMerge& merge, std::optional<bool> decided);

    Connection& connection_;
    const SyncEnvironment& env_;
    LocalRowWriter writer_;
    // Keys of referenced entities by table and uid: an entity keeps its key for good, and
    // many rows point at the same few works.
    RowIdMap<std::string> target_keys_;
    // Once loaded, every entity: local key by (table, uid), and the (table, key) pairs taken.
    bool entities_loaded_ = false;
    RowIdMap<std::string> keys_by_uid_;
    RowIdSet entity_keys_;
    // Uids of twins made one in this import, by (table, uid): the uid given up still names the row.
    RowIdMap<std::string> aliases_;
    // Rows with an open conflict, by (table, key): only their records can settle one.
    RowIdSet open_conflict_rows_;
    std::map<std::string, std::int64_t, std::less<>> highest_keys_;  // integer keys given out, by table
    std::unordered_map<std::string_view, std::string> key_taken_sql_;  // by registry table name
    // The rows of the file being merged, by sync_row_id; kept only when the device had live
    // peer rows before it (else none can have gone missing).
    std::string file_device_;
    bool track_file_rows_ = false;
    RowIdSet file_rows_;
};

}  // namespace qalo
