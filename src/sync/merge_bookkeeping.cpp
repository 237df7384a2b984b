// The merger's bookkeeping beside the rows: peer bases, conflicts and how they close, twins.
#include "sync/merge.hpp"

#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "sync/registry.hpp"
#include "sync/sync_error.hpp"

namespace qalo {

// The peer's new row is the local `twin` made again on its device. They become one entity
// under the smaller uid, so every device keeps the same one; the other uid still names the
// row for the rest of this import, and later imports find the twin again by its key.
void PeerMerger::adopt_twin(std::string_view table, std::string_view peer_uid, std::string_view peer_key,
                            const std::string& twin) {
    // The uid the twin already goes by here, or nothing when it has none yet; each branch below
    // turns on it, so it is read before the table changes.
    const auto local_uid = sync_db(sync_code::db_read, [&] { return find_entity_uid(connection_, table, twin); });
    sync_db(sync_code::db_write, [&] {
        // The peer's uid may already stand under peer_key. That entry goes first, so that the twin
        // can take the uid without two rows sharing it. All three columns must match: an entity
        // under peer_key with some other uid stays.
        connection_.execute("DELETE FROM sync_entities WHERE table_name=?1 AND local_key=?2 AND entity_uid=?3", table,
                            peer_key, peer_uid);
        // Three outcomes. A twin with no uid takes the peer's. With peer uid "a1" and local uid
        // "b2" the twin is renamed to "a1". With "b2" from the peer and "a1" here, or equal uids,
        // nothing is written and the local uid stands.
        if (!local_uid) {
            connection_.execute("INSERT INTO sync_entities(table_name,local_key,entity_uid,deleted) VALUES(?1,?2,?3,0)",
                                table, twin, peer_uid);
        } else if (peer_uid < *local_uid) {
            connection_.execute("UPDATE sync_entities SET entity_uid=?3 WHERE table_name=?1 AND local_key=?2", table,
                                twin, peer_uid);
        }
    });
    // The maps in memory follow the table once they have been loaded; before that there is nothing
    // in them to correct.
    if (entities_loaded_) {
        keys_by_uid_.erase(sync_row_id(table, peer_uid));
        entity_keys_.erase(sync_row_id(table, peer_key));
        if (!local_uid || peer_uid < *local_uid) {
            // The twin's former uid must stop leading to it as a current uid. The alias set below
            // still resolves it.
            if (local_uid) keys_by_uid_.erase(sync_row_id(table, *local_uid));
            keys_by_uid_[sync_row_id(table, peer_uid)] = twin;
            entity_keys_.insert(sync_row_id(table, twin));
        }
    }
    // A target noted earlier for the peer's uid would compete with the alias, so it is dropped.
    target_keys_.erase(sync_row_id(table, peer_uid));
    // Both uids get an alias, the winner too, so a lookup by either one reaches the twin without
    // knowing which was kept.
    aliases_[sync_row_id(table, peer_uid)] = twin;
    if (local_uid) aliases_[sync_row_id(table, *local_uid)] = twin;
}

// The peer's row as this device last took it: the base of the next merge with that peer.
void PeerMerger::store_peer_base(std::string_view table, std::string_view key, std::string_view device,
                                 std::string_view row_text, std::string_view stamps_text, bool deleted) {
    // One base is kept per row and device. A second call for the same three keys replaces the
    // text, stamps, deleted flag and time together, so a base cannot pair new values with old
    // stamps.
    sync_db(sync_code::db_write, [&] {
        connection_.execute(
            "INSERT INTO sync_peer_rows(table_name,row_key,device_id,row_json,field_versions_json,deleted,seen_at) "
            "VALUES(?1,?2,?3,?4,?5,?6,strftime('%s','now')) ON CONFLICT(table_name,row_key,device_id) DO UPDATE SET "
            "row_json=excluded.row_json,field_versions_json=excluded.field_versions_json,deleted=excluded.deleted,"
            "seen_at=excluded.seen_at",
            table, key, device, row_text, stamps_text, deleted);
    });
}

// A conflict that clashes with a stored one on a unique key is ignored, so the first record keeps
// its values and times. Either stamp may be null, for a side that has none.
void PeerMerger::record_conflict(const std::string& id, std::string_view table, std::string_view key,
                                 std::string_view field, std::string_view local_value, std::string_view remote_value,
                                 std::string_view base_value, const FieldStamp* local, const FieldStamp* remote) {
    // No stamp becomes NULL in the device column and, below, in the seq column. settle_conflicts
    // reads a NULL device as a side without a stamp.
    const auto device = [](const FieldStamp* stamp) {
        return stamp ? std::optional<std::string>(stamp->device_id) : std::nullopt;
    };
    // SQLite integers are signed, so the unsigned seq is cast here and cast back in
    // settle_conflicts; the round trip keeps its bits.
    const auto seq = [](const FieldStamp* stamp) {
        return stamp ? std::optional<std::int64_t>(static_cast<std::int64_t>(stamp->seq)) : std::nullopt;
    };
    sync_db(sync_code::db_write, [&] {
        connection_.execute(
            "INSERT OR IGNORE INTO sync_conflicts(table_name,row_key,field,local_value,remote_value,base_value,"
            "created_at,resolved_at,resolution,id,local_device_id,local_seq,remote_device_id,remote_seq) "
            "VALUES(?1,?2,?3,?4,?5,?6,strftime('%s','now'),NULL,NULL,?7,?8,?9,?10,?11)",
            table, key, field, local_value, remote_value, base_value, id, device(local), seq(local), device(remote),
            seq(remote));
    });
    // Noted even when the insert was ignored. An entry too many costs settle_conflicts one query,
    // while a missing one would make it return early and leave the conflict open.
    open_conflict_rows_.insert(sync_row_id(table, key));
}

// A conflict decided on another device closes here once an imported stamp of its field has
// seen both sides: that stamp is the decision, and the merge has taken or kept it already.
void PeerMerger::settle_conflicts(const RecordState& record, std::string_view key) {
    // A quick way out for rows without conflicts. Closing a conflict below does not remove its row
    // from the set, so a hit means "perhaps open" and the query decides.
    if (!open_conflict_rows_.contains(RowId{record.table, key})) return;
    struct Open {
        std::string id, field;
        std::optional<FieldStamp> local, remote;
    };
    // The rows are gathered before any update, so the table is not changed under a running SELECT.
    // Conflicts with no device on either side are filtered out: both sides would count as covered,
    // and whatever stamp the field has would close them.
    const auto open = sync_db(sync_code::db_read, [&] {
        std::vector<Open> rows;
        Statement statement = connection_.query(
            "SELECT id,field,local_device_id,local_seq,remote_device_id,remote_seq FROM sync_conflicts WHERE "
            "table_name=?1 AND row_key=?2 AND resolved_at IS NULL AND (local_device_id IS NOT NULL OR "
            "remote_device_id IS NOT NULL)",
            record.table, key);
        while (statement.step()) {
            Open row{statement.get_text(0), statement.get_text(1), {}, {}};
            // Columns 2 and 3 are the local device and seq, 4 and 5 the remote ones, hence column
            // + 1 for the seq. A NULL device leaves that side empty.
            for (const int column : {2, 4}) {
                if (statement.is_null(column)) continue;
                FieldStamp side;
                side.device_id = statement.get_text(column);
                side.seq = static_cast<std::uint64_t>(statement.get_int(column + 1));
                (column == 2 ? row.local : row.remote) = std::move(side);
            }
            rows.push_back(std::move(row));
        }
        return rows;
    });
    // A later or equal stamp of the same device covers a side: {A,7} covers {A,5}. For another
    // device, stamp_has_seen must confirm it. A missing side asks for nothing.
    const auto covers = [](const FieldStamp& stamp, const std::optional<FieldStamp>& side) {
        if (!side) return true;
        return (stamp.device_id == side->device_id && stamp.seq >= side->seq) || stamp_has_seen(stamp, *side);
    };
    // `fields` may refer into read_fields, so read_fields has to live as long as the loop below.
    FieldStamps read_fields;
    const FieldStamps& fields = record_fields(record, read_fields);
    for (const Open& conflict : open) {
        const auto stamp = fields.find(conflict.field);
        if (stamp == fields.end()) continue;
        // Say the conflict is {A,5} against {B,3}. A stamp {A,6} that has seen {B,3} covers both
        // and closes it. {A,5} itself passes this test if it has seen {B,3}, and is turned away by
        // the next one.
        if (!covers(stamp->second, conflict.local) || !covers(stamp->second, conflict.remote)) continue;
        // The very stamps the conflict stands between decide nothing.
        if (conflict.local && conflict.local->device_id == stamp->second.device_id &&
            conflict.local->seq == stamp->second.seq) {
            continue;
        }
        if (conflict.remote && conflict.remote->device_id == stamp->second.device_id &&
            conflict.remote->seq == stamp->second.seq) {
            continue;
        }
        // The second condition keeps the time and resolution of a conflict that is already closed.
        sync_db(sync_code::db_write, [&] {
            connection_.execute(
                "UPDATE sync_conflicts SET resolved_at=strftime('%s','now'),resolution='settled' WHERE id=?1 AND "
                "resolved_at IS NULL",
                conflict.id);
        });
    }
}

// Rebuilds the filter that settle_conflicts starts from, so conflicts recorded by earlier imports
// are found only after this has run. Clearing first also drops rows whose conflicts have all been
// closed since.
void PeerMerger::load_open_conflicts() {
    open_conflict_rows_.clear();
    sync_db(sync_code::db_read, [&] {
        Statement statement =
            connection_.query("SELECT DISTINCT table_name,row_key FROM sync_conflicts WHERE resolved_at IS NULL");
        while (statement.step()) {
            open_conflict_rows_.insert(sync_row_id(statement.get_text_view(0), statement.get_text_view(1)));
        }
    });
}

}  // namespace qalo
