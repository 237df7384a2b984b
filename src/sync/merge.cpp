/*
 * Brings a peer's records into the local database, field by field. A record is first registered,
 * which maps its uid to a local key; its row is then translated to local keys and compared with
 * the stored version and with the row this peer last sent, the base. Field stamps, which carry a
 * device, a sequence and a context of what was seen, settle most differences; the base settles
 * others, and the rest go to an edit-time rule and are listed as conflicts. For a file, begin_file
 * comes before its merges and finish_file after them, since both work on the set of rows the file
 * named. The indexes and caches mirror uncommitted rows, so forget must follow any rollback.
 */
#include "sync/merge.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/capture_triggers.hpp"
#include "db/connection.hpp"
#include "materials/material_rows.hpp"
#include "sync/references.hpp"
#include "sync/registry.hpp"
#include "sync/sync_error.hpp"
#include "sync/table_facts.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// The whole text must be one number that fits: "+5" gives 5, while "", "5x" and values beyond 64
// bits give none. The plus sign is dropped first because from_chars does not accept one.
std::optional<std::int64_t> parse_int64(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A missing member and an explicit null look the same to the merge. The reference points into
// `row` or at the shared null, so it must not outlive a change to the row.
const Json& member_or_null(const Json& row, const std::string& name) {
    static const Json null_value;
    if (!row.is_object()) return null_value;
    const auto it = row.find(name);
    return it == row.end() ? null_value : *it;
}

// Whether the row holds a text under a JSON column's name ("…_json"), which the reference
// walk parses.
bool has_json_text(const Json& row) {
    if (!row.is_object()) return false;
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (it.key().ends_with("_json") && it->is_string()) return true;
    }
    return false;
}

// Whether stamp r replaces l when both sides hold the same value. With r = (B,3) and context
// {A:5}, l = (A,5) is replaced because 5 >= 5; l = (A,6) is not. Two equal stamps of one device
// replace nothing.
bool dominates(const FieldStamp& r, const FieldStamp& l) {
    if (r.device_id == l.device_id && r.seq > l.seq) return true;
    if (r.device_id == l.device_id && r.seq == l.seq) return false;
    return stamp_has_seen(r, l);
}

}  // namespace

// The result refers either to the record's own stamps or to `read`, so the caller must keep both
// alive while using it. Stamps left as text are parsed here, on demand, and text that does not
// parse refuses the record.
const FieldStamps& record_fields(const RecordState& record, FieldStamps& read) {
    if (!record.fields_unread) return record.fields;
    try {
        read = read_field_stamps(record.fields_text);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::state_invalid, "同步分片内容无效");
    }
    return read;
}

// A row without a path passes. Otherwise the first 64 characters of the file name must equal the
// hash, with ASCII case ignored, so a record cannot name a file that belongs to other content.
void check_peer_blob_row(const Json& row, std::string_view hash) {
    const auto path = row.find("relative_path");
    if (path == row.end()) return;
    if (!path->is_string()) throw_sync(sync_code::blob_name, "资料文件名称无效");
    const std::string_view name = path->get_ref<const std::string&>();
    if (!is_blob_file_name(name) || ascii_lower(name.substr(0, 64)) != ascii_lower(hash)) {
        throw_sync(sync_code::blob_name, "资料文件名称无效");
    }
}

PeerMerger::PeerMerger(Connection& connection, const SyncEnvironment& env)
    : connection_(connection), env_(env), writer_(connection, true) {
    load_open_conflicts();
}

// Rows are tracked only when this device already has live peer rows here: on its first file
// nothing can have gone missing, and the bookkeeping would be wasted. It must run before the first
// record of the file is merged, because it empties the set those merges fill.
void PeerMerger::begin_file(std::string_view device) {
    file_device_ = std::string(device);
    file_rows_.clear();
    track_file_rows_ = sync_db(sync_code::db_read, [&] {
        return connection_.query_int("SELECT EXISTS(SELECT 1 FROM sync_peer_rows WHERE device_id=?1 AND deleted=0)",
                                     device) == 1;
    });
}

// A peer's file holds its whole state, so a row it sent earlier but does not name now is gone on
// its side. Only the peer's base is marked deleted; the local row stays. Tombstone collection in
// the import relies on these marks.
void PeerMerger::finish_file() {
    writer_.flush_links();
    if (!track_file_rows_) return;
    // The key columns alone are read from the primary key's index, not the rows' texts.
    std::vector<std::pair<std::string, std::string>> gone;
    // The keys are gathered first and updated afterwards, so the table is not changed under the
    // open query. Rows marked already may be gathered too; the update's `deleted=0` condition
    // passes over them.
    sync_db(sync_code::db_read, [&] {
        Statement statement =
            connection_.query("SELECT table_name,row_key FROM sync_peer_rows WHERE device_id=?1", file_device_);
        while (statement.step()) {
            if (!file_rows_.contains(RowId{statement.get_text_view(0), statement.get_text_view(1)})) {
                gone.emplace_back(statement.get_text(0), statement.get_text(1));
            }
        }
    });
    sync_db(sync_code::db_write, [&] {
        for (const auto& [table, key] : gone) {
            connection_.execute(
                "UPDATE sync_peer_rows SET deleted=1 WHERE table_name=?1 AND row_key=?2 AND device_id=?3 AND deleted=0",
                table, key, file_device_);
        }
    });
    file_rows_.clear();
    track_file_rows_ = false;
}

// The context maps a device to the highest sequence seen of it. A context of {B:4} has seen (B,4)
// and (B,3) but not (B,5), and nothing at all of a device it does not list.
bool stamp_has_seen(const FieldStamp& a, const FieldStamp& b) {
    const auto it = a.context.find(b.device_id);
    return it != a.context.end() && it->second >= b.seq;
}

// Edit time decides first; device, sequence and context only break ties. Since the order does not
// depend on which stamp is local, two devices comparing the same pair pick the same winner.
bool stamp_less(const FieldStamp& a, const FieldStamp& b) {
    return std::tie(a.edited_at_ms, a.device_id, a.seq, a.context) < std::tie(b.edited_at_ms, b.device_id, b.seq, b.context);
}

// To be called after a rollback: keys reserved, twins adopted and rows queued in the dropped work
// may no longer exist in the database, and using them would give references to nothing.
void PeerMerger::forget(std::size_t incoming) {
    writer_.discard();
    target_keys_.clear();
    aliases_.clear();
    load_open_conflicts();
    if (entities_loaded_) {
        // Cleared before loading because load_entities may return early. The old indexes are then
        // still filled but no longer consulted, and lookups go to the table.
        entities_loaded_ = false;
        load_entities(incoming);
    }
}

// Reads the entity table into memory only when that pays. With 1,000 incoming records a table of
// up to 4,000 entities is loaded; at 4,001 each lookup stays a query. Calling it changes speed,
// not results.
void PeerMerger::load_entities(std::size_t incoming) {
    if (incoming == 0) return;
    const auto present = sync_db(sync_code::db_read, [&] { return connection_.query_int("SELECT count(*) FROM sync_entities"); });
    if (static_cast<std::size_t>(present.value_or(0)) > 4 * incoming) return;
    keys_by_uid_.clear();
    entity_keys_.clear();
    sync_db(sync_code::db_read, [&] {
        Statement statement = connection_.query("SELECT table_name,local_key,entity_uid FROM sync_entities");
        while (statement.step()) {
            const auto table = statement.get_text_view(0);
            keys_by_uid_.emplace(sync_row_id(table, statement.get_text_view(2)), statement.get_text(1));
            entity_keys_.insert(sync_row_id(table, statement.get_text_view(1)));
        }
    });
    entities_loaded_ = true;
}

// Aliases are asked first, since they override what the entity table or its loaded copy says of a
// uid.
std::optional<std::string> PeerMerger::local_key_for(std::string_view table, std::string_view uid) {
    if (!aliases_.empty()) {
        if (const auto alias = aliases_.find(RowId{table, uid}); alias != aliases_.end()) return alias->second;
    }
    if (!entities_loaded_) return local_key_for_uid(connection_, table, uid);
    const auto it = keys_by_uid_.find(RowId{table, uid});
    if (it == keys_by_uid_.end()) return std::nullopt;
    return it->second;
}

// Entities marked deleted count as well, so the key of a collected tombstone is still reported as
// taken.
bool PeerMerger::key_has_entity(std::string_view table, std::string_view key) {
    if (entities_loaded_) return entity_keys_.contains(RowId{table, key});
    return sync_db(sync_code::db_read, [&] {
        return connection_
            .query_text("SELECT entity_uid FROM sync_entities WHERE table_name=?1 AND local_key=?2", table, key)
            .has_value();
    });
}

// Every entity the merger registers goes through here, so a loaded index stays the table's
// copy. With `may_exist` a row whose key or uid is taken already is left out, else it fails.
void PeerMerger::add_entity(std::string_view table, std::string_view key, std::string_view uid, bool deleted,
                            bool may_exist) {
    const int added = sync_db(sync_code::db_write, [&] {
        return connection_.execute(
            may_exist ? "INSERT OR IGNORE INTO sync_entities(table_name,local_key,entity_uid,deleted) VALUES(?1,?2,?3,?4)"
                      : "INSERT INTO sync_entities(table_name,local_key,entity_uid,deleted) VALUES(?1,?2,?3,?4)",
            table, key, uid, deleted);
    });
    // An insert that was ignored must not reach the index, or the index would differ from the
    // table.
    if (entities_loaded_ && added > 0) {
        keys_by_uid_.emplace(sync_row_id(table, uid), std::string(key));
        entity_keys_.insert(sync_row_id(table, key));
    }
    // Keys that are wholly numeric raise the table's highest known key, for hold_keys to use: "41"
    // counts as 41, while "12ab" is passed over.
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
    if (ec == std::errc{} && end == key.data() + key.size()) {
        auto highest = highest_keys_.find(table);
        if (highest == highest_keys_.end()) highest = highest_keys_.emplace(std::string(table), 0).first;
        highest->second = std::max(highest->second, number);
    }
}

// Needed before a commit lets other writers in. A peer's row may be registered under key 41 but
// not yet written; without raising the counter, a local insert could be given 41 by SQLite and
// take its place.
void PeerMerger::hold_keys() {
    sync_db(sync_code::db_write, [&] {
        for (const auto& [table, highest] : highest_keys_) {
            const SyncTableSpec* spec = find_table_spec(table);
            // A row keyed by its owner takes the owner's key, so there is no counter of its own to
            // raise.
            if (!spec || spec->owner_key()) continue;
            connection_.execute("UPDATE sqlite_sequence SET seq=?2 WHERE name=?1 AND seq<?2", table, highest);
            // SQLite adds a table's counter row only with its first insert, so the update above
            // may find nothing to raise. The row is then created here, but just for tables
            // declared with AUTOINCREMENT.
            connection_.execute(
                "INSERT INTO sqlite_sequence(name,seq) SELECT ?1,?2 WHERE NOT EXISTS(SELECT 1 FROM sqlite_sequence "
                "WHERE name=?1) AND EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 AND sql LIKE "
                "'%AUTOINCREMENT%')",
                table, highest);
        }
    });
}

// Gives the record its local key without writing its row. The peer's own key is kept when it is
// free here; otherwise a new one is taken, and the uid keeps the link between the two devices.
std::string PeerMerger::register_peer_entity(const RecordState& record) {
    const SyncTableSpec* spec = find_table_spec(record.table);
    if (!spec) throw_sync(sync_code::table_unsupported, "同步包包含当前版本不支持的数据类型");
    if (const auto* owner = spec->owner_key()) {
        // The owner must have been registered earlier, which is why the import registers tables
        // without an owner key in its first pass. An unknown owner refuses the record. The entity
        // may exist from an earlier file, so the insert tolerates it.
        const auto uid = record.refs.find(std::string(owner->first));
        const auto owner_key = uid == record.refs.end() ? std::nullopt : local_key_for(owner->second, uid->second);
        if (!owner_key) throw_sync(sync_code::reference_pending, "记录的所属对象尚未到达");
        add_entity(record.table, *owner_key, record.uid, record.deleted, true);
        return *owner_key;
    }
    // A uid known already, also one reserved by an earlier reference, keeps its key, so the row
    // lands where existing references point.
    if (auto key = local_key_for(record.table, record.uid)) return *key;
    auto sql = key_taken_sql_.find(spec->table);
    if (sql == key_taken_sql_.end()) {
        sql = key_taken_sql_
                  .emplace(spec->table, fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {})", quote_identifier(spec->table),
                                                    key_match_sql(quote_identifier(spec->key_column))))
                  .first;
    }
    // Both places are checked: an entity may be registered whose row has not arrived, and a row
    // may exist that has no entity yet. If the peer's key 12 is taken by either, the record gets
    // the next local key instead.
    const bool taken = key_has_entity(record.table, record.key) ||
                       sync_db(sync_code::db_read, [&] { return connection_.query_int(sql->second, record.key) == 1; });
    const std::string key = taken ? next_local_key(connection_, *spec) : record.key;
    add_entity(record.table, key, record.uid, record.deleted, false);
    return key;
}

// A target this device has not met yet gets its key now, where its row will land when it
// arrives; a reference never blocks the import for ever.
std::string PeerMerger::local_key_or_reserve(std::string_view table, std::string_view uid) {
    if (const auto cached = target_keys_.find(RowId{table, uid}); cached != target_keys_.end()) return cached->second;
    std::string key;
    if (auto found = local_key_for(table, uid)) {
        key = std::move(*found);
    } else {
        const SyncTableSpec* spec = find_table_spec(table);
        if (!spec) throw_sync(sync_code::table_unsupported, "同步包包含当前版本不支持的数据类型");
        // A content-addressed uid yields the key itself, so the reservation matches the row's
        // later key. Other tables get a fresh key, which register_peer_entity finds by uid when
        // the row comes.
        const auto content_key = content_key_of_uid(table, uid);
        key = content_key ? std::string(*content_key) : next_local_key(connection_, *spec);
        add_entity(table, key, uid, false, false);
    }
    // Many rows may refer to one target, so the answer is cached, whether it was found or
    // reserved. After a rollback the cache has to be emptied, which forget does.
    target_keys_.emplace(sync_row_id(table, uid), key);
    return key;
}

namespace {

// The row's key column takes the local key, as a number when the peer's was one.
void set_local_key(const SyncTableSpec& spec, Json& row, std::string_view local_key) {
    const auto key = row.find(spec.key_column);
    if (key == row.end()) throw_sync(sync_code::row_key, sync_text::key_missing);
    // The JSON type of the peer's key is kept, so a numeric key needs a local key that parses as a
    // whole number; any other is refused rather than stored as text.
    if (key->is_number()) {
        const auto number = parse_int64(local_key);
        if (!number) throw_sync(sync_code::row_key, "整数主键无法映射");
        *key = *number;
    } else {
        *key = std::string(local_key);
    }
}

// The index in "json|scope_json|/<index>|works".
std::size_t scope_index(std::string_view name) {
    // The prefix is 16 characters long, and the caller has checked it. For
    // "json|scope_json|/2|works" the rest is "/2|works", 8 characters, so the digits are 8 - 7 = 1
    // character from position 1: "2".
    std::string_view rest = name.substr(16);
    if (name.size() < 22 || !rest.ends_with("|works") || !rest.starts_with('/')) {
        throw_sync(sync_code::reference_invalid, "项目范围位置无效");
    }
    std::string_view digits = rest.substr(1, rest.size() - 7);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // An empty place ("/|works"), trailing characters and an index too large for size_t are all
    // refused.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        throw_sync(sync_code::reference_invalid, "项目范围位置无效");
    }
    return index;
}

// The row's scope: an array of integers, empty when the row has none.
Json read_scope(const Json& row) {
    // A missing or non-text scope reads as an empty array, so a reference into it then fails the
    // index check of the caller. Text that is present must hold integers alone.
    const auto scope_member = row.find("scope_json");
    const std::string scope_text =
        scope_member != row.end() && scope_member->is_string() ? scope_member->get<std::string>() : "[]";
    try {
        Json scope = parse_outside_json(scope_text);
        if (!scope.is_array()) throw JsonReadError("not an array");
        for (const Json& item : scope) {
            if (!json_int64(item)) throw JsonReadError("not an integer");
        }
        return scope;
    } catch (const JsonReadError&) {
        throw_sync(sync_code::reference_invalid, "问答范围格式无效");
    }
}

}  // namespace

// Works on a copy of the peer's row, and the caller must have checked that the table is known. Key
// and references all have to be local before the result is compared or stored; otherwise the same
// row would look different on two devices that number it differently.
Json PeerMerger::translate_row(const RecordState& record, std::string_view local_key) {
    const SyncTableSpec& spec = *find_table_spec(record.table);
    Json row = record.row;
    translate_typed_references(record, row);
    if (!row.is_object()) throw_sync(sync_code::row_invalid, sync_text::row_not_object);
    set_local_key(spec, row, local_key);
    for (const auto& [name, uid] : record.refs) {
        // These were written already by translate_typed_references; as column names they would be
        // refused below.
        if (name.starts_with("typed|")) continue;
        if (name.size() >= 16 && name.starts_with("json|scope_json|")) {
            translate_scope_reference(spec, row, name, uid);
        } else {
            translate_foreign_key(spec, row, name, uid);
        }
    }
    detach_local_locations(row);
    // Checked on the translated row against the local key, so what is stored is what was checked.
    if (facts_of(spec).content_addressed) check_peer_blob_row(row, local_key);
    return row;
}

// References inside a row's JSON texts, at the places the row's own texts name.
void PeerMerger::translate_typed_references(const RecordState& record, Json& row) {
    // Only typed references need the places; a JSON text column is read (and so checked) either way.
    const bool typed = std::any_of(record.refs.begin(), record.refs.end(),
                                   [](const auto& ref) { return ref.first.starts_with("typed|"); });
    const auto locations = typed || has_json_text(record.row) ? collect_sync_references(record.table, record.row)
                                                              : std::vector<SyncReference>{};
    for (const auto& [name, uid] : record.refs) {
        if (name.size() < 6 || !name.starts_with("typed|")) continue;
        // Places are looked up in the peer's untouched row while the values go into the copy, so
        // one replacement does not disturb the search for the next. A reference that names no
        // place in the row is refused. The place, not the peer's name for it, tells the target
        // table.
        const auto location = std::find_if(locations.begin(), locations.end(),
                                           [&](const SyncReference& r) { return r.has_location_key(name); });
        if (location == locations.end()) throw_sync(sync_code::reference_invalid, "未登记的结构化关系位置");
        write_sync_reference(row, *location, local_key_or_reserve(location->table, uid));
    }
}

// The work at one place of a QA scope, named "json|scope_json|/<index>|works".
void PeerMerger::translate_scope_reference(const SyncTableSpec& spec, Json& row, const std::string& name,
                                           const std::string& uid) {
    if (!facts_of(spec).works_scope) {
        throw_sync(sync_code::reference_invalid, "未登记的项目范围");
    }
    const std::size_t index = scope_index(name);
    const std::string work_key = local_key_or_reserve("works", uid);
    // Read again from the row for each reference, so that several replacements add up. With scope
    // [7,9], place 1 and a local work key of "31", the text becomes "[7,31]"; a following
    // reference to place 0 then starts from that.
    Json scope = read_scope(row);
    if (index >= scope.size()) throw_sync(sync_code::reference_invalid, "问答范围位置不存在");
    const auto work_id = parse_int64(work_key);
    if (!work_id) throw_sync(sync_code::reference_invalid, "项目编号无效");
    scope[index] = *work_id;
    row["scope_json"] = sync_json_text(scope);
}

void PeerMerger::translate_foreign_key(const SyncTableSpec& spec, Json& row, const std::string& name,
                                       const std::string& uid) {
    // The name must be a registered foreign-key column, as it also picks the target table. A
    // reference on a column that is missing or null in the row is refused.
    const auto fk = std::find_if(spec.foreign_keys.begin(), spec.foreign_keys.end(),
                                 [&](const auto& pair) { return pair.first == name; });
    if (fk == spec.foreign_keys.end()) throw_sync(sync_code::reference_invalid, "同步关系未登记");
    const std::string target_key = local_key_or_reserve(fk->second, uid);
    const auto value = row.find(name);
    if (value == row.end() || !(value->is_number() || value->is_string())) {
        throw_sync(sync_code::reference_invalid, "关系字段格式无效");
    }
    // The value keeps the type the peer sent, so number stays number and text stays text.
    if (value->is_number()) {
        const auto number = parse_int64(target_key);
        if (!number) throw_sync(sync_code::reference_invalid, "关系主键无法映射");
        *value = *number;
    } else {
        *value = target_key;
    }
}

namespace {

// A version's or a peer base's texts as stored.
struct StoredTexts {
    // An unset text means the stored column was NULL, which differs from there being no stored row
    // at all: for that the whole struct is absent.
    std::optional<std::string> row, fields;
    bool deleted = false;
};

// The texts of the first row of a query of row_json, field_versions_json and deleted.
std::optional<StoredTexts> first_texts(Statement statement) {
    if (!statement.step()) return std::nullopt;
    return StoredTexts{statement.get_opt_text(0), statement.get_opt_text(1), statement.get_bool(2)};
}

std::optional<StoredTexts> stored_version(Connection& connection, const std::string& table, const std::string& key) {
    return sync_db(sync_code::db_read, [&] {
        return first_texts(connection.query(
            "SELECT row_json,field_versions_json,deleted FROM sync_row_versions WHERE table_name=?1 AND row_key=?2",
            table, key));
    });
}

std::optional<StoredTexts> stored_peer_base(Connection& connection, const std::string& table, const std::string& key,
                                            std::string_view device) {
    return sync_db(sync_code::db_read, [&] {
        return first_texts(connection.query(
            "SELECT row_json,field_versions_json,deleted FROM sync_peer_rows WHERE table_name=?1 AND row_key=?2 AND "
            "device_id=?3",
            table, key, device));
    });
}

// Compares texts without parsing them. A difference in formatting alone merely sends the record
// through the full merge; an absent row or a NULL text is not equal to anything.
bool same_texts(const std::optional<StoredTexts>& texts, const std::string& row, const std::string& stamps,
                bool deleted) {
    return texts && texts->row == row && texts->fields == stamps && texts->deleted == deleted;
}

// A row or stamps equal to the local version's are written as its stored texts.
std::string row_text_of(const RowVersion& local, const Json& row, bool equals_local) {
    return equals_local && !local.row_text.empty() ? local.row_text : sync_json_text(row);
}
// Reusing the stored text saves writing the stamps out again when the merge left them as they
// were.
std::string stamps_text_of(const RowVersion& local, const FieldStamps& stamps) {
    return !local.fields_text.empty() && stamps == local.fields ? local.fields_text : field_stamps_text(stamps);
}

// A deletion made after its device had seen every field of the other side's row stands
// without asking: the other side changed nothing the deleting device missed.
bool covers(const FieldStamp& deletion, const FieldStamps& fields) {
    // A deletion (A,9) with context {B:4} covers fields stamped (A,8) and (B,4), but not (B,5).
    // The row's own deletion stamp is passed over, since only the content counts.
    for (const auto& [name, stamp] : fields) {
        if (name == "__deleted") continue;
        const bool older = stamp.device_id == deletion.device_id && stamp.seq <= deletion.seq;
        if (!older && !stamp_has_seen(deletion, stamp)) return false;
    }
    return true;
}

// Which side the deletion stamps decide for (true: the remote), when they decide.
std::optional<bool> deletion_decided_by_stamps(const FieldStamp& ldstamp, const FieldStamp& rdstamp) {
    // On one device the higher sequence wins; a remote stamp with the lower one wins only if its
    // context has seen the local stamp. Equal sequences decide nothing.
    if (ldstamp.device_id == rdstamp.device_id) {
        if (rdstamp.seq > ldstamp.seq) return true;
        if (rdstamp.seq < ldstamp.seq) return stamp_has_seen(rdstamp, ldstamp);
        return std::nullopt;
    }
    // Across devices the side that had seen the other's decision wins. If neither had, the two
    // were made independently and the caller has to look further.
    if (stamp_has_seen(rdstamp, ldstamp)) return true;
    if (stamp_has_seen(ldstamp, rdstamp)) return false;
    return std::nullopt;
}

}  // namespace

// One peer record merged with the version here: what the steps read, and what they decide.
struct PeerMerger::RecordMerge {
    // Everything held by reference belongs to merge_with_local and its caller, so the struct must
    // not outlive that call.
    const RecordState& record;
    std::string_view peer_device;
    const std::string& key;
    const SyncTableSpec& spec;
    const Json& remote;
    const RowVersion& local;
    const FieldStamps& fields;  // the peer's stamps
    const Json& base;
    // Starts as a copy of the local row, with the local stamps below, so a step that does nothing
    // keeps the local side.
    Json merged;
    FieldStamps stamps;
    std::uint64_t conflicts = 0;
    bool deleted = false;
};

// Registration and merge in one step, for a record whose owner and uid were not registered
// beforehand.
MergeCounts PeerMerger::merge_peer_record(const RecordState& record, std::string_view peer_device) {
    if (!find_table_spec(record.table)) throw_sync(sync_code::table_unsupported, "不支持的数据表");
    return merge_registered_record(record, peer_device, register_peer_entity(record));
}

// `key` must be the one registration returned for this record. The cheap comparison of texts comes
// first, then a check for a twin under a secondary key, and only then the insert or the
// field-by-field merge.
MergeCounts PeerMerger::merge_registered_record(const RecordState& record, std::string_view peer_device,
                                                const std::string& key) {
    const SyncTableSpec* spec = find_table_spec(record.table);
    if (!spec) throw_sync(sync_code::table_unsupported, "不支持的数据表");
    const Json remote = translate_row(record, key);
    std::string remote_stamps = record.fields_text.empty() ? field_stamps_text(record.fields) : record.fields_text;
    const auto stored = stored_version(connection_, record.table, key);
    std::string remote_text = sync_json_text(remote);
    // The peer's row and stamps, texts and all, are the version here: every field keeps its
    // value and stamp and the deletion stands, so the merge has nothing to decide or write.
    if (same_texts(stored, remote_text, remote_stamps, record.deleted)) {
        if (track_file_rows_) file_rows_.insert(sync_row_id(record.table, key));
        // Version and record can agree while this peer's base is still older or missing, for
        // example when the change came by way of another device. The base must catch up, or later
        // merges would compare with an outdated row.
        if (!same_texts(stored_peer_base(connection_, record.table, key, peer_device), remote_text, remote_stamps,
                        record.deleted)) {
            store_peer_base(record.table, key, peer_device, remote_text, remote_stamps, record.deleted);
        }
        settle_conflicts(record, key);
        return {1, 0};
    }
    auto local = stored ? read_row_version(connection_, record.table, key) : std::nullopt;
    // A new live row may hold the same secondary key as another local row. Where that key makes
    // the two rows twins, the peer's uid is tied to the existing row and the merge starts again
    // under that row's key; otherwise nothing is written or counted.
    if (!local && !record.deleted) {
        if (const auto holder = find_key_holder(connection_, *spec, remote)) {
            if (!holder->key->twins) return {0, 0};  // waits for a later state that no longer clashes
            adopt_twin(record.table, record.uid, key, holder->row_key);
            return merge_registered_record(record, peer_device, holder->row_key);
        }
    }
    // Recorded only now that the key is final: for an adopted twin the repeated call above records
    // the other row's key instead.
    if (track_file_rows_) file_rows_.insert(sync_row_id(record.table, key));
    if (!local) {
        return merge_new_row(record, peer_device, key, *spec, remote, std::move(remote_text), std::move(remote_stamps));
    }
    return merge_with_local(record, peer_device, key, *spec, remote, remote_text, remote_stamps, *local);
}

MergeCounts PeerMerger::merge_new_row(const RecordState& record, std::string_view peer_device, const std::string& key,
                                      const SyncTableSpec& spec, const Json& remote, std::string&& remote_text,
                                      std::string&& remote_stamps) {
    if (record.deleted) {
        // A tombstone this device collected already stays collected.
        const bool collected = sync_db(sync_code::db_read, [&] {
            return connection_.query_int("SELECT deleted FROM sync_entities WHERE table_name=?1 AND local_key=?2",
                                         record.table, key) == 1;
        });
        // A uid first met as a tombstone is registered with its entity already marked deleted, so
        // it ends here too and leaves no version behind.
        if (collected) return {1, 0};
    }
    // A row that waits for its parent gets its version and base only once it is written,
    // so a commit between batches never leaves a version without its row.
    auto bookkeeping = [this, table = record.table, key, remote_text = std::move(remote_text),
                        remote_stamps = std::move(remote_stamps), deleted = record.deleted,
                        edited = record.fields_unread ? record.newest_edit_ms : newest_edit_ms(record.fields),
                        device = std::string(peer_device),
                        seq = static_cast<std::int64_t>(record.fields_unread ? record.newest_seq
                                                                             : newest_seq(record.fields))] {
        // The writer may run this after the record is gone, so all it uses was copied or moved
        // into the lambda. It is a plain insert because this path is taken only when no version
        // exists.
        sync_db(sync_code::db_write, [&] {
            connection_.execute(
                "INSERT INTO sync_row_versions(table_name,row_key,row_json,field_versions_json,deleted,"
                "edited_at_ms,device_id,seq) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                table, key, remote_text, remote_stamps, deleted, edited, device, seq);
        });
        store_peer_base(table, key, device, remote_text, remote_stamps, deleted);
    };
    // A tombstone has no row that could wait for a parent, so its version and base are stored at
    // once.
    if (record.deleted) {
        bookkeeping();
    } else {
        writer_.write_new(spec, remote, std::move(bookkeeping));
    }
    return {1, 0};
}

MergeCounts PeerMerger::merge_with_local(const RecordState& record, std::string_view peer_device,
                                         const std::string& key, const SyncTableSpec& spec, const Json& remote,
                                         const std::string& remote_text, const std::string& remote_stamps,
                                         const RowVersion& local) {
    // Only a merge with a version here reads the peer's stamps.
    FieldStamps read_fields;
    const FieldStamps& fields = record_fields(record, read_fields);
    // The base is the row this peer sent last time. Without one, each field's base reads as null.
    const auto stored_base = stored_peer_base(connection_, record.table, key, peer_device).value_or(StoredTexts{});
    // A peer that sent the same row again is its own base, read once.
    const bool base_is_remote = stored_base.row == remote_text;
    // Stays null when there is no base or when the base equals the remote row, in which case
    // `remote` itself serves as the base below.
    Json parsed_base;
    if (stored_base.row && !base_is_remote) {
        try {
            parsed_base = parse_sync_row(*stored_base.row);
        } catch (const JsonReadError&) {
            throw_sync(sync_code::base_invalid, "本机同步比较基线无法解析，已停止合并");
        }
    }
    RecordMerge merge{record, peer_device, key, spec, remote, local, fields, base_is_remote ? remote : parsed_base,
                      local.row.is_object() ? local.row : Json::object(), local.fields};
    // The union of both sides' columns, so a column that one side lacks is still merged, with null
    // for the missing value.
    std::set<std::string> names;
    if (local.row.is_object()) {
        for (auto it = local.row.begin(); it != local.row.end(); ++it) names.insert(it.key());
    }
    for (auto it = remote.begin(); it != remote.end(); ++it) names.insert(it.key());
    // The order of the steps matters: secondary keys are checked on the merged values, the
    // deletion is decided next, and the write comes after both. The base is replaced last, as the
    // steps before still compare with the old one.
    for (const auto& name : names) merge_field(merge, name);
    for (const SecondaryKey& unique : facts_of(spec).secondary_keys) keep_secondary_key(merge, unique);
    const std::optional<bool> decided = decide_deletion(merge);
    write_merged(merge, decided);
    if (!base_is_remote || stored_base.fields != remote_stamps || stored_base.deleted != record.deleted) {
        store_peer_base(record.table, key, peer_device, remote_text, remote_stamps, record.deleted);
    }
    settle_conflicts(record, key);
    return {1, merge.conflicts};
}

// Settles one field. Stamps are asked first, then the base, and only if both leave the question
// open does the later edit win and a conflict get listed.
void PeerMerger::merge_field(RecordMerge& m, const std::string& name) {
    const Json& l = member_or_null(m.local.row, name);
    const Json& r = member_or_null(m.remote, name);
    const Json& b = member_or_null(m.base, name);
    const auto ls = m.local.fields.find(name);
    const auto rs = m.fields.find(name);
    const bool has_l = ls != m.local.fields.end();
    const bool has_r = rs != m.fields.end();
    const auto take_remote = [&] {
        m.merged[name] = r;
        if (has_r) m.stamps[name] = rs->second;
    };
    // Equal values need no choice, but the newer stamp is taken so that later merges know what has
    // been seen.
    if (json_equal_strict(l, r)) {
        if (has_l && has_r && dominates(rs->second, ls->second)) m.stamps[name] = rs->second;
        return;
    }
    if (has_l && has_r) {
        const FieldStamp& lstamp = ls->second;
        const FieldStamp& rstamp = rs->second;
        const bool same_device = lstamp.device_id == rstamp.device_id;
        if (same_device && rstamp.seq > lstamp.seq) return take_remote();
        // Local (A,5) against remote (B,3) with context {A:5}: the remote had seen the local edit
        // and replaces it. With {A:4} it had not, and unless the local stamp had seen (B,3) the
        // base decides. One and the same stamp on two different values also goes on to the base.
        if (!(same_device && rstamp.seq == lstamp.seq)) {
            if (stamp_has_seen(rstamp, lstamp)) return take_remote();
            if (same_device || stamp_has_seen(lstamp, rstamp)) return;
        }
    }
    // The peer has not changed the field since it last sent it, so the local value is the newer
    // change and stays. The next line is the mirror case: only the peer changed it.
    if (json_equal_strict(r, b)) return;
    if (json_equal_strict(l, b)) return take_remote();
    // Both sides changed the field. A remote value without a stamp loses, and one with a stamp
    // beats a local value without. The conflict is listed whichever side wins, so the losing value
    // is not lost.
    const bool remote_wins = has_r && (!has_l || stamp_less(ls->second, rs->second));
    const std::string local_text = sync_json_text(l);
    if (remote_wins) take_remote();
    // Built from table, key, field, device and sequence, such as "works:12:title:B:7", so the same
    // clash met again gets the same id.
    const std::string id =
        fmt::format("{}:{}:{}:{}:{}", m.record.table, m.key, name, m.peer_device, has_r ? rs->second.seq : 0);
    record_conflict(id, m.record.table, m.key, name, local_text, sync_json_text(r), sync_json_text(b),
                    has_l ? &ls->second : nullptr, has_r ? &rs->second : nullptr);
    ++m.conflicts;
}

// A merged value that another local row holds under a secondary key stays local, listed.
void PeerMerger::keep_secondary_key(RecordMerge& m, const SecondaryKey& unique) {
    const auto changed = [&](std::string_view column) {
        return !json_equal_strict(member_or_null(m.merged, std::string(column)),
                                  member_or_null(m.local.row, std::string(column)));
    };
    // If the merge left this key's columns as they are locally, it cannot have caused a clash
    // here.
    if (std::none_of(unique.columns.begin(), unique.columns.end(), changed)) return;
    const auto holder = find_key_holder(connection_, m.spec, m.merged);
    // The holder found may clash on a different key; that one is handled when the caller's loop
    // reaches it. The comparison is by address, so both sides must refer to the same table facts.
    if (!holder || holder->key != &unique) return;
    for (const auto column : unique.columns) {
        if (!changed(column)) continue;
        const std::string name(column);
        const std::string id =
            fmt::format("unique:{}:{}:{}:{}:{}", m.record.table, m.key, name, m.peer_device, newest_seq(m.fields));
        const auto ls = m.local.fields.find(name);
        const auto rs = m.fields.find(name);
        record_conflict(id, m.record.table, m.key, name, sync_json_text(member_or_null(m.local.row, name)),
                        sync_json_text(member_or_null(m.merged, name)), sync_json_text(member_or_null(m.base, name)),
                        ls != m.local.fields.end() ? &ls->second : nullptr, rs != m.fields.end() ? &rs->second : nullptr);
        ++m.conflicts;
        // Put back in the merged row at once, so the check of the next secondary key sees the
        // value that will be stored.
        m.merged[name] = member_or_null(m.local.row, name);
        // The stamp has to go back with the value: a peer's stamp left on a local value would
        // claim an edit that was not taken. Where the local side had no stamp, the field ends
        // without one.
        if (ls != m.local.fields.end()) {
            m.stamps[name] = ls->second;
        } else {
            m.stamps.erase(name);
        }
    }
}

// Sets whether the merged row is deleted; returns the side the stamps decided for (true: the
// remote), none when a differing deletion was listed as a conflict or nothing differed.
std::optional<bool> PeerMerger::decide_deletion(RecordMerge& m) {
    const bool ld = m.local.deleted;
    const bool rd = m.record.deleted;
    const auto lds = m.local.fields.find("__deleted");
    const auto rds = m.fields.find("__deleted");
    const bool has_lds = lds != m.local.fields.end();
    const bool has_rds = rds != m.fields.end();
    std::optional<bool> decided;
    // The two deletion stamps decide first. If they do not, a deletion still wins when it had seen
    // each field of the other side, checked in both directions below.
    if (has_lds && has_rds) decided = deletion_decided_by_stamps(lds->second, rds->second);
    if (!decided && ld && !rd && has_lds && covers(lds->second, m.fields)) decided = false;
    if (!decided && rd && !ld && has_rds && covers(rds->second, m.local.fields)) decided = true;
    // The outcome when nothing is decided: deleted if either side is, even where a conflict is
    // listed for it.
    m.deleted = ld || rd;
    if (decided) {
        m.deleted = *decided ? rd : ld;
    } else if (ld != rd) {
        // The local live row is still what the peer last sent, so the deletion overrides no local
        // change and needs no conflict.
        const bool silent = !m.base.is_null() && json_equal_strict(m.local.row, m.base) && !ld;
        if (!silent) {
            const std::string id =
                fmt::format("delete:{}:{}:{}:{}", m.record.table, m.key, m.peer_device, newest_seq(m.fields));
            record_conflict(id, m.record.table, m.key, "__deleted", ld ? "true" : "false", rd ? "true" : "false",
                            "false", has_lds ? &lds->second : nullptr, has_rds ? &rds->second : nullptr);
            ++m.conflicts;
        }
    }
    return decided;
}

void PeerMerger::write_merged(RecordMerge& m, std::optional<bool> decided) {
    const bool ld = m.local.deleted;
    const bool rd = m.record.deleted;
    const bool merged_is_local = json_equal_strict(m.merged, m.local.row);
    // The live row is removed only when it was not deleted before. If both were deleted, no row is
    // touched, though the version below may still take new values or stamps.
    if (m.deleted && !ld) {
        delete_synced_row(connection_, m.spec, m.key);
        writer_.forget_parents();
    } else if (!m.deleted && (ld || !merged_is_local)) {
        // The local version is the live row's image (folded at the start of this import or
        // written by an earlier merge of it): an unchanged merge has nothing to write.
        writer_.write(m.spec, m.merged);
    }
    // A keep this device decided stays stamped as its own: the peer's older deletion stamp
    // would undo it at the next merge.
    const auto rds = m.fields.find("__deleted");
    // The peer's deletion stamp is taken when its side was decided for, or when nothing was
    // decided and only the peer deleted. In other cases the local stamp stays.
    if (rds != m.fields.end() && (decided ? *decided : rd && !ld)) m.stamps["__deleted"] = rds->second;
    // A merge that changes neither the version nor the peer's row rewrites neither: most
    // records of a peer's full state are the rows both sides hold already.
    if (!merged_is_local || m.deleted != ld || m.stamps != m.local.fields) {
        sync_db(sync_code::db_write, [&] {
            connection_.execute(
                "UPDATE sync_row_versions SET row_json=?3,field_versions_json=?4,deleted=?5,edited_at_ms=?6,device_id=?7,"
                "seq=?8 WHERE table_name=?1 AND row_key=?2",
                m.record.table, m.key, row_text_of(m.local, m.merged, merged_is_local), stamps_text_of(m.local, m.stamps),
                m.deleted, newest_edit_ms(m.stamps), m.peer_device, static_cast<std::int64_t>(newest_seq(m.stamps)));
        });
    }
}

}  // namespace qalo
