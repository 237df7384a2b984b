/*
 * Lists the open sync conflicts and closes them, either by a choice between two stored values or
 * because the row is gone. A conflict whose field is "__deleted" decides whether the row exists at
 * all; one with another field name decides a single member of the row. resolve_conflict loads the
 * conflict and the row's version under one write lock, changes the synced table and
 * sync_row_versions together under a new stamp, and then marks the conflict resolved. An open
 * deletion conflict has to be decided before the field conflicts of a row already marked deleted.
 */
#include "sync/conflicts.hpp"

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "db/capture_triggers.hpp"
#include "db/connection.hpp"
#include "sync/registry.hpp"
#include "sync/rows.hpp"
#include "sync/sync_error.hpp"
#include "util/json_reader.hpp"

namespace qalo {
namespace {

// For listing only: text that does not parse shows as null, so one bad value cannot make the whole
// list fail. chosen_value throws instead, because there a null would be written into the row.
Json parse_or_null(const std::string& text) {
    try {
        return parse_outside_json(text);
    } catch (const JsonReadError&) {
        return nullptr;
    }
}

// EXISTS yields 1 or 0, so the comparison is true only while an unresolved "__deleted" conflict
// exists for this row.
bool deletion_open(Connection& connection, std::string_view table, std::string_view key) {
    return sync_db(sync_code::db_read, [&] {
        return connection.query_int("SELECT EXISTS(SELECT 1 FROM sync_conflicts WHERE table_name=?1 AND row_key=?2 AND "
                                    "field='__deleted' AND resolved_at IS NULL)",
                                    table, key) == 1;
    });
}

// An open conflict as stored.
struct OpenConflict {
    // local and remote are still JSON text here; only the side that is chosen gets parsed.
    std::string table, key, field, local, remote;
};

// Empty both for an unknown id and for a conflict already resolved; the caller reports the two
// alike.
std::optional<OpenConflict> read_open_conflict(Connection& connection, std::string_view id) {
    return sync_db(sync_code::db_read, [&]() -> std::optional<OpenConflict> {
        Statement statement = connection.query(
            "SELECT table_name,row_key,field,local_value,remote_value FROM sync_conflicts WHERE id=?1 AND resolved_at "
            "IS NULL",
            id);
        if (!statement.step()) return std::nullopt;
        return OpenConflict{statement.get_text(0), statement.get_text(1), statement.get_text(2),
                            statement.get_text(3), statement.get_text(4)};
    });
}

// Anything but "local" picks the remote side, so the choice must have been checked beforehand, as
// resolve_conflict does.
Json chosen_value(const OpenConflict& open, std::string_view choice) {
    try {
        return parse_outside_json(choice == "local" ? open.local : open.remote);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::conflict_invalid, "冲突内容无法读取");
    }
}

// The choice is a fresh local edit: this device's next sequence, now.
FieldStamp resolution_stamp(Connection& connection, const SyncEnvironment& env) {
    const std::string device = sync_db(sync_code::db_read, [&] {
        return connection.query_text("SELECT device_id FROM sync_local_state WHERE id=1").value_or("");
    });
    // The export draws its numbers from this same counter, so call this inside the write
    // transaction that stores the stamp.
    const std::int64_t seq = take_next_seq(connection);
    return FieldStamp{env.now_ms(), device, static_cast<std::uint64_t>(seq), applied_sequences(connection)};
}

// The chosen value answers "is it deleted?": true removes the row from its table, false writes the
// row back from the version's stored content. Either way only the deleted flag and the stamps
// change in sync_row_versions; row_json is left as it was.
void apply_deletion_choice(Connection& connection, const SyncEnvironment& env, const SyncTableSpec& spec,
                           const OpenConflict& open, RowVersion& version, const Json& chosen) {
    LocalRowWriter writer(connection);
    if (!chosen.is_boolean()) throw_sync(sync_code::conflict_invalid, "删除选择无效");
    const bool deleted = chosen.get<bool>();
    if (deleted) {
        delete_synced_row(connection, spec, open.key);
    } else {
        writer.write(spec, version.row);
    }
    version.fields["__deleted"] = resolution_stamp(connection, env);
    sync_db(sync_code::db_write, [&] {
        connection.execute(
            "UPDATE sync_row_versions SET deleted=?3,field_versions_json=?4 WHERE table_name=?1 AND row_key=?2",
            open.table, open.key, deleted, field_stamps_text(version.fields));
    });
}

void apply_field_choice(Connection& connection, const SyncEnvironment& env, const SyncTableSpec& spec,
                        const OpenConflict& open, RowVersion& version, const Json& chosen) {
    LocalRowWriter writer(connection);
    if (!version.row.is_object()) throw_sync(sync_code::row_invalid, "冲突数据格式无效");
    // Checked before the assignment below, since indexing a JSON object with a missing name would
    // add that member to the row.
    if (!version.row.contains(open.field)) throw_sync(sync_code::conflict_stale, "冲突字段已经不存在，请刷新");
    version.row[open.field] = chosen;
    // One stamp serves both the field's entry and the version's own time, device and sequence
    // columns, so the two agree.
    const FieldStamp stamp = resolution_stamp(connection, env);
    version.fields[open.field] = stamp;
    writer.write(spec, version.row);
    sync_db(sync_code::db_write, [&] {
        connection.execute(
            "UPDATE sync_row_versions SET row_json=?1,field_versions_json=?2,edited_at_ms=?3,device_id=?4,seq=?5 "
            "WHERE table_name=?6 AND row_key=?7",
            sync_json_text(version.row), field_stamps_text(version.fields), stamp.edited_at_ms, stamp.device_id,
            static_cast<std::int64_t>(stamp.seq), open.table, open.key);
    });
}

}  // namespace

// Works on every table at once, not just one row. The last condition spares rows whose deletion is
// itself in dispute: if the row is kept after all, its field conflicts still need an answer.
void settle_conflicts_of_deleted_rows(Connection& connection) {
    sync_db(sync_code::db_write, [&] {
        connection.execute(
            "UPDATE sync_conflicts SET resolved_at=strftime('%s','now'),resolution='settled' WHERE resolved_at IS NULL "
            "AND field<>'__deleted' AND EXISTS(SELECT 1 FROM sync_row_versions v WHERE "
            "v.table_name=sync_conflicts.table_name AND v.row_key=sync_conflicts.row_key AND v.deleted=1) AND NOT "
            "EXISTS(SELECT 1 FROM sync_conflicts d WHERE d.table_name=sync_conflicts.table_name AND "
            "d.row_key=sync_conflicts.row_key AND d.field='__deleted' AND d.resolved_at IS NULL)");
    });
}

Json to_json(const SyncConflict& conflict) {
    Json out = Json::object();
    out["id"] = conflict.id;
    out["table_name"] = conflict.table_name;
    out["row_key"] = conflict.row_key;
    out["field"] = conflict.field;
    out["local_value"] = conflict.local_value;
    out["remote_value"] = conflict.remote_value;
    out["created_at"] = conflict.created_at;
    return out;
}

std::vector<SyncConflict> query_open_conflicts(Connection& connection) {
    return sync_db(sync_code::db_read, [&] {
        std::vector<SyncConflict> conflicts;
        Statement statement = connection.query(
            "SELECT id,table_name,row_key,field,local_value,remote_value,created_at FROM sync_conflicts WHERE "
            "resolved_at IS NULL ORDER BY created_at DESC,id");
        while (statement.step()) {
            conflicts.push_back({statement.get_text(0), statement.get_text(1), statement.get_text(2),
                                 statement.get_text(3), parse_or_null(statement.get_text(4)),
                                 parse_or_null(statement.get_text(5)), statement.get_int(6)});
        }
        return conflicts;
    });
}

void resolve_conflict(Connection& connection, const SyncEnvironment& env, std::string_view id,
                      std::string_view choice) {
    if (choice != "local" && choice != "remote") {
        throw_sync(sync_code::resolution_invalid, "请选择保留本机版本或同步文件夹版本");
    }
    // The write lock is taken before the conflict is read, so no other connection can resolve it
    // or change the row between these checks and the writes.
    auto transaction =
        sync_db(sync_code::db_write, [&] { return std::make_unique<WriteTransaction>(connection, "BEGIN IMMEDIATE"); });
    const auto open = read_open_conflict(connection, id);
    if (!open) throw_sync(sync_code::conflict_stale, "这条冲突已经处理，请刷新");
    const SyncTableSpec* spec = find_table_spec(open->table);
    if (!spec) throw_sync(sync_code::table_unsupported, "冲突对应的数据类型无法处理");
    auto version = read_row_version(connection, open->table, open->key);
    if (!version) throw_sync(sync_code::conflict_stale, "冲突对应的数据已经变化，请刷新");
    // Reached for a field conflict whose row is marked deleted. With the deletion still in dispute
    // the caller is told to decide that first.
    if (version->deleted && open->field != "__deleted") {
        if (deletion_open(connection, open->table, open->key)) {
            throw_sync(sync_code::conflict_deleted, "数据已经删除，请先完成删除冲突处理");
        }
        // The deletion stands: nothing is left to choose.
        settle_conflicts_of_deleted_rows(connection);
        sync_db(sync_code::db_write, [&] { transaction->commit(); });
        return;
    }
    // Parsed only now, so unreadable stored text does not stop the branch above from settling a
    // deleted row.
    const Json chosen = chosen_value(*open, choice);
    if (open->field == "__deleted") {
        apply_deletion_choice(connection, env, *spec, *open, *version, chosen);
    } else {
        apply_field_choice(connection, env, *spec, *open, *version, chosen);
    }
    // Must run before the settling below, which skips rows with an open deletion conflict: were
    // this one still open, the row's field conflicts would stay open too. If the row was kept, its
    // deleted flag is 0 and they remain open for their own choice.
    sync_db(sync_code::db_write, [&] {
        connection.execute(
            "UPDATE sync_conflicts SET resolved_at=strftime('%s','now'),resolution=?2 WHERE id=?1", id, choice);
    });
    // A deletion chosen closes the row's field conflicts here; peers close theirs as it arrives.
    if (open->field == "__deleted") settle_conflicts_of_deleted_rows(connection);
    sync_db(sync_code::db_write, [&] {
        transaction->commit();
    });
}

}  // namespace qalo
