/*
 * Keeps sync's bookkeeping in the local database: which uid stands for which row, the stored
 * version of a row, the sequence counters and the mark of published versions. Identity lives in
 * sync_entities: entity_uid looks a (table, key) pair up and adds it when absent, while
 * delete_synced_row keeps the entry and flags it, so its uid stays known and next_local_key stays
 * above its key. Names pass quote_identifier before they enter SQL text, and JSON values pass
 * check_sql_value before they are bound. Apart from the system environment, state is kept in the
 * database, so functions that read and then write belong inside one write transaction, which
 * begin_sync_batch opens.
 */
#include "sync/registry.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/settings.hpp"
#include "knowledge/deleted_sources.hpp"
#include "sync/sync_error.hpp"
#include "sync/table_facts.hpp"
#include "util/ids.hpp"
#include "util/json_reader.hpp"

namespace qalo {

// Built once, on the first call, and shared from then on. Limits, batch sizes and timeouts keep
// the defaults of the struct, and the two hooks stay empty.
const SyncEnvironment& system_sync_environment() {
    static const SyncEnvironment env{
        [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
            // A clock set before 1970 gives 0, so callers never see a negative time.
            return ms < 0 ? std::int64_t{0} : static_cast<std::int64_t>(ms);
        },
        [] { return new_uuid_v4(); }};
    return env;
}

// The match is exact and case-sensitive. The pointer leads to the registry's own entry, not to a
// copy.
const SyncTableSpec* find_table_spec(std::string_view table) {
    for (const auto& spec : sync_tables()) {
        if (spec.table == table) return &spec;
    }
    return nullptr;
}

// SQL cannot bind identifiers, so they are formatted into the text. The allowed characters leave
// out the double quote, hence nothing needs escaping: work_id becomes "work_id", while work-id or
// an empty name throws schema_unsafe.
std::string quote_identifier(std::string_view name) {
    if (name.empty()) throw_sync(sync_code::schema_unsafe, sync_text::unsafe_identifier);
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) throw_sync(sync_code::schema_unsafe, sync_text::unsafe_identifier);
    }
    return fmt::format("\"{}\"", name);
}

// Expects a name already quoted. The CAST term keeps apart texts that SQLite's affinity would
// equate: on an INTEGER column '007' equals 7 in the first term, but the key's text is '7', so the
// row does not match.
std::string key_match_sql(std::string_view quoted_key_column) {
    return fmt::format("{0}=?1 AND CAST({0} AS TEXT)=?1", quoted_key_column);
}

std::optional<std::string> row_key_text(const Json& value) {
    // True for signed and unsigned numbers alike, so the sign is asked for inside: a value above
    // the int64 range still gives its right decimal text.
    if (value.is_number_integer()) {
        return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                          : std::to_string(value.get<std::int64_t>());
    }
    if (value.is_number_float()) return sync_json_text(value);
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    // Null, booleans, nested values and the empty string name no row.
    return std::nullopt;
}

// Does not look at the deleted flag: a row that was deleted still yields its uid.
std::optional<std::string> find_entity_uid(Connection& connection, std::string_view table, std::string_view local_key) {
    return sync_db(sync_code::db_read, [&] {
        return connection.query_text("SELECT entity_uid FROM sync_entities WHERE table_name=?1 AND local_key=?2",
                                     table, local_key);
    });
}

namespace {

constexpr char row_id_separator = '\x1f';

// The two parts hashed apart: a joined text is split at its first separator, which no
// registered table name holds.
std::size_t hash_parts(std::string_view table, std::string_view key_or_uid) noexcept {
    // The joined text and the RowId pair both end up here, so they hash alike; without that,
    // searching a container of texts by a pair would miss entries that are there.
    const std::size_t a = std::hash<std::string_view>{}(table), b = std::hash<std::string_view>{}(key_or_uid);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

}  // namespace

// Nothing in the text tells a key from a uid, so a container that mixed the two could confuse
// them.
std::string sync_row_id(std::string_view table, std::string_view key_or_uid) {
    std::string out;
    out.reserve(table.size() + 1 + key_or_uid.size());
    out += table;
    out += row_id_separator;
    out += key_or_uid;
    return out;
}

std::size_t RowIdHash::operator()(std::string_view row_id) const noexcept {
    const std::size_t separator = row_id.find(row_id_separator);
    // A text without separator counts as a bare table name with an empty second part.
    if (separator == std::string_view::npos) return hash_parts(row_id, {});
    return hash_parts(row_id.substr(0, separator), row_id.substr(separator + 1));
}

std::size_t RowIdHash::operator()(RowId row_id) const noexcept { return hash_parts(row_id.table, row_id.key_or_uid); }

bool RowIdEqual::operator()(RowId a, std::string_view b) const noexcept {
    // The size test comes first: it guarantees that the index of the separator exists and that the
    // parts cover the whole text. For table tasks and key 7, b must hold 5+1+1 characters with the
    // separator at index 5.
    return b.size() == a.table.size() + 1 + a.key_or_uid.size() && b.starts_with(a.table) &&
           b[a.table.size()] == row_id_separator && b.ends_with(a.key_or_uid);
}

std::string entity_uid(Connection& connection, const SyncEnvironment& env, std::string_view table,
                       std::string_view local_key) {
    if (auto found = find_entity_uid(connection, table, local_key)) return *found;
    return add_entity_uid(connection, env, table, local_key);
}

// For a content-addressed table the uid follows from the key alone, so devices holding the same
// content agree on it without an exchange. Other tables, and names without facts, get a fresh
// UUID.
std::string new_entity_uid(const SyncEnvironment& env, std::string_view table, std::string_view local_key) {
    const SyncTableFacts* facts = find_table_facts(table);
    return facts && facts->content_addressed ? fmt::format("{}{}", content_uid_prefix, local_key) : env.new_uuid();
}

// A plain INSERT without conflict clause: the caller has to know that the pair has no entry, as
// entity_uid does by looking first.
std::string add_entity_uid(Connection& connection, const SyncEnvironment& env, std::string_view table,
                           std::string_view local_key) {
    std::string uid = new_entity_uid(env, table, local_key);
    sync_db(sync_code::db_write, [&] {
        connection.execute("INSERT INTO sync_entities(table_name,local_key,entity_uid,deleted) VALUES(?1,?2,?3,0)",
                           table, local_key, uid);
    });
    return uid;
}

// Also answers for a deleted entity, so a key returned here does not prove that the row still
// exists.
std::optional<std::string> local_key_for_uid(Connection& connection, std::string_view table, std::string_view uid) {
    return sync_db(sync_code::db_read, [&] {
        return connection.query_text("SELECT local_key FROM sync_entities WHERE table_name=?1 AND entity_uid=?2",
                                     table, uid);
    });
}

// Takes the larger of the table's highest key and the highest key in sync_entities, plus one. With
// 7 in the table and a deleted 12 remembered there, the result is 13; with both empty it is 1.
// Nothing is reserved: until the row or its entity is written, a second call gives the same key.
std::string next_local_key(Connection& connection, const SyncTableSpec& spec) {
    const std::string sql = fmt::format(
        "SELECT MAX(COALESCE((SELECT MAX({}) FROM {}),0),COALESCE((SELECT MAX(CAST(local_key AS INTEGER)) FROM "
        "sync_entities WHERE table_name=?1),0))+1",
        quote_identifier(spec.key_column), quote_identifier(spec.table));
    return sync_db(sync_code::db_read, [&] {
        Statement statement = connection.query(sql, spec.table);
        if (!statement.step() || statement.is_null(0)) throw SyncError(sync_code::db_read, "no next key");
        return std::to_string(statement.get_int(0));
    });
}

std::optional<RowVersion> read_row_version(Connection& connection, std::string_view table, std::string_view key) {
    struct Stored {
        std::string row, fields;
        bool deleted;
    };
    // The texts are copied out first, so the statement is finished before the parsing starts, and
    // a parse failure is reported as state_invalid rather than as a read error.
    auto stored = sync_db(sync_code::db_read, [&]() -> std::optional<Stored> {
        Statement statement = connection.query(
            "SELECT row_json,field_versions_json,deleted FROM sync_row_versions WHERE table_name=?1 AND row_key=?2",
            table, key);
        if (!statement.step()) return std::nullopt;
        return Stored{statement.get_text(0), statement.get_text(1), statement.get_bool(2)};
    });
    if (!stored) return std::nullopt;
    RowVersion version;
    bool row_in_writer_form = false, fields_in_writer_form = false;
    try {
        version.row = parse_sync_row(stored->row, row_in_writer_form);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::state_invalid, sync_text::state_corrupt);
    }
    try {
        version.fields = read_field_stamps(stored->fields, fields_in_writer_form);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::state_invalid, sync_text::stamps_corrupt);
    }
    version.deleted = stored->deleted;
    // Moved after parsing, and just when the parser found the text in the writer's form, so a
    // caller may reuse it in place of serializing again. An empty text means: serialize.
    if (row_in_writer_form) version.row_text = std::move(stored->row);
    if (fields_in_writer_form) version.fields_text = std::move(stored->fields);
    return version;
}

AppliedSequences applied_sequences(Connection& connection) {
    return sync_db(sync_code::db_read, [&] {
        AppliedSequences applied;
        Statement statement = connection.query("SELECT device_id,MAX(seq) FROM sync_applied GROUP BY device_id");
        while (statement.step()) {
            const std::int64_t seq = statement.get_int(1);
            // Checked before the cast: -1 would turn into the largest uint64 and make everything
            // from that device look applied.
            if (seq < 0) throw SyncError(sync_code::db_read, "applied sequence below zero");
            applied[statement.get_text(0)] = static_cast<std::uint64_t>(seq);
        }
        return applied;
    });
}

void check_sql_value(const Json& value) {
    // SQLite integers are signed 64-bit, so 9223372036854775807 passes and one more is refused.
    // Signed JSON integers fit by their type.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw_sync(sync_code::value_range, "整数超出同步范围");
    }
    if (value.is_array() || value.is_object() || value.is_binary()) {
        throw_sync(sync_code::value_invalid, "数据表字段包含不支持的嵌套值");
    }
}

void bind_json_value(Statement& statement, int index, const Json& value) {
    check_sql_value(value);
    if (value.is_null()) {
        statement.bind(index, nullptr);
    } else if (value.is_boolean()) {
        // The order of the tests matters from here: an unsigned number also answers true to
        // is_number_integer, so it is asked for first. What is left for the last branch is a
        // string, nested values having been refused above.
        statement.bind(index, value.get<bool>());
    } else if (value.is_number_unsigned()) {
        statement.bind(index, static_cast<std::int64_t>(value.get<std::uint64_t>()));
    } else if (value.is_number_integer()) {
        statement.bind(index, value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        statement.bind(index, value.get<double>());
    } else {
        statement.bind(index, value.get_ref<const std::string&>());
    }
}

// The entity stays with deleted=1 even when no local row matched, so the uid and the used key are
// remembered.
void delete_synced_row(Connection& connection, const SyncTableSpec& spec, std::string_view key) {
    const std::string table = quote_identifier(spec.table);
    const std::string key_column = quote_identifier(spec.key_column);
    sync_db(sync_code::db_write, [&] {
        if (spec.table == "works") {
            // These rows outlive the work and merely lose the link; the tables in the next loop
            // hold rows that go with it.
            for (const char* child : {"tasks", "waiting_items", "calendar_events", "activity_events"}) {
                connection.execute(fmt::format("UPDATE {} SET work_id=NULL WHERE work_id=?1", child), key);
            }
            for (const char* child : {"resume_points", "work_file_refs"}) {
                connection.execute(fmt::format("DELETE FROM {} WHERE work_id=?1", child), key);
            }
            mark_knowledge_sources_deleted(connection, {fmt::format("work:{}", key)});
        }
        connection.execute(fmt::format("DELETE FROM {} WHERE {}", table, key_match_sql(key_column)), key);
        connection.execute("UPDATE sync_entities SET deleted=1 WHERE table_name=?1 AND local_key=?2", spec.table, key);
    });
}

// Returns the value from before the step: with 5 stored, the caller gets 5 and 6 is kept. Reading
// and advancing are two statements, so the caller's write transaction has to span both for a
// number to be given out once.
std::int64_t take_next_seq(Connection& connection) {
    const auto current = sync_db(sync_code::db_read, [&] {
        Statement statement = connection.query("SELECT next_seq FROM sync_local_state WHERE id=1");
        if (!statement.step()) throw SyncError(sync_code::db_read, "sync_local_state has no row");
        return statement.get_int(0);
    });
    sync_db(sync_code::db_write, [&] {
        connection.execute("UPDATE sync_local_state SET next_seq=next_seq+1,updated_at=strftime('%s','now') WHERE id=1");
    });
    return current < 1 ? 1 : current;
}

std::int64_t newest_edit_ms(const FieldStamps& stamps) {
    std::int64_t newest = 0;
    bool any = false;
    for (const auto& [_, stamp] : stamps) {
        // The flag lets the first stamp replace the starting 0, so stamps of -5 and -3 give -3 and
        // not 0.
        if (!any || stamp.edited_at_ms > newest) newest = stamp.edited_at_ms;
        any = true;
    }
    return newest;
}

std::uint64_t newest_seq(const FieldStamps& stamps) {
    std::uint64_t newest = 0;
    for (const auto& [_, stamp] : stamps) newest = std::max(newest, stamp.seq);
    return newest;
}

namespace {
constexpr std::string_view published_versions_setting = "sync_published_versions";
}

// The rowid of the newest version, kept as the mark: later versions get larger ones.
void note_published_versions(Connection& connection) {
    sync_db(sync_code::db_write, [&] {
        const auto newest = connection.query_int("SELECT max(rowid) FROM sync_row_versions");
        // An empty version table writes the mark 0, which is not the same as no mark: a state
        // exists, but it covers no version.
        set_app_setting(connection, published_versions_setting, std::to_string(newest.value_or(0)));
    });
}

// After versions were removed: a new one takes the largest rowid left plus one, which must
// stay above the mark.
void lower_published_versions_mark(Connection& connection) {
    const auto mark = published_versions_mark(connection);
    if (!mark) return;
    sync_db(sync_code::db_write, [&] {
        const auto newest = connection.query_int("SELECT max(rowid) FROM sync_row_versions").value_or(0);
        // With mark 40 and versions 38 to 40 removed, the mark drops to 37. Otherwise the next
        // version would take rowid 38 and pass as published without having travelled.
        if (newest < *mark) set_app_setting(connection, published_versions_setting, std::to_string(newest));
    });
}

std::optional<std::int64_t> published_versions_mark(Connection& connection) {
    const auto text = sync_db(sync_code::db_read, [&] { return get_app_setting(connection, published_versions_setting); });
    if (!text) return std::nullopt;
    std::int64_t mark = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), mark);
    // The whole text has to be one number: 12x, an empty text or an overflowing value reads as no
    // mark.
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return mark;
}

void forget_published_versions(Connection& connection) {
    sync_db(sync_code::db_write,
            [&] { connection.execute("DELETE FROM app_settings WHERE key=?1", published_versions_setting); });
}

// BEGIN IMMEDIATE takes the write lock at once, so a busy database shows here and not halfway
// through a batch. Errors other than busy are not retried.
std::unique_ptr<WriteTransaction> begin_sync_batch(Connection& connection, const SyncEnvironment& env) {
    for (int attempt = 1;; ++attempt) {
        try {
            return std::make_unique<WriteTransaction>(connection, "BEGIN IMMEDIATE");
        } catch (const DbError& error) {
            if (!error.busy() || attempt >= env.write_attempts) throw SyncError(sync_code::db_write, sync_db_text(error));
        }
        // The writers that kept the lock go first; the batch is then begun afresh.
        give_way_to_waiting_writers(connection);
        // The pause grows with the attempt: with write_attempts at 3 it is 20 ms, then 40 ms, and
        // the third failure throws.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
}

}  // namespace qalo
