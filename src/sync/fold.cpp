#include "sync/fold.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/settings.hpp"
#include "sync/fold_journal.hpp"
#include "sync/record_spool.hpp"
#include "sync/references.hpp"
#include "sync/registry.hpp"
#include "sync/rows.hpp"
#include "sync/sync_error.hpp"
#include "sync/table_facts.hpp"
#include "util/batch_preparer.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// The scan selects typeof() beside every column, so each value keeps its stored type, and
// after them the row's stored version and entity (by the key as text), so no row costs a
// lookup of its own.
enum class ScanPart { first, after_key, journaled };

std::string scan_sql(Connection& connection, const SyncTableSpec& spec, std::vector<std::string>& names, ScanPart part,
                     bool joined = true) {
    sync_db(sync_code::db_read, [&] {
        Statement info = connection.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(spec.table)));
        while (info.step()) {
            std::string name = info.get_text(1);
            if (!spec.is_local_column(name)) names.push_back(std::move(name));
        }
    });
    std::string columns;
    for (const auto& name : names) {
        const std::string quoted = quote_identifier(name);
        columns += fmt::format("typeof(t.{0}),t.{0},", quoted);
    }
    const std::string key = fmt::format("CAST(t.{} AS TEXT)", quote_identifier(spec.key_column));
    // A batch at a time by key, so the lock can be let go between batches; or only the rows
    // the journal names.
    const std::string quoted_key = quote_identifier(spec.key_column);
    const std::string where =
        part == ScanPart::after_key   ? fmt::format("WHERE t.{}>?2 ", quoted_key)
        : part == ScanPart::journaled ? fmt::format("WHERE {} IN (SELECT row_key FROM temp.sync_fold_keys) ", key)
                                      : std::string();
    const std::string_view limit = part == ScanPart::journaled ? "" : " LIMIT ?3";
    // A table with no version and no entity yet has nothing to join: every row is new.
    if (!joined) {
        return fmt::format("SELECT {}NULL,NULL,NULL,NULL,NULL FROM {} t {}ORDER BY t.{}{}", columns,
                           quote_identifier(spec.table), where, quoted_key, limit);
    }
    return fmt::format(
        "SELECT {}v.row_json,v.field_versions_json,v.deleted,e.entity_uid,e.deleted FROM {} t LEFT JOIN "
        "sync_row_versions v ON v.table_name=?1 AND v.row_key={} LEFT JOIN sync_entities e ON e.table_name=?1 AND "
        "e.local_key={} {}ORDER BY t.{}{}",
        columns, quote_identifier(spec.table), key, key, where, quoted_key, limit);
}

// One scan page as it left the statement: every text in one buffer, so the scan makes
// nothing per row, and the rows become objects later, on the helpers.
class ScannedPage {
public:
    enum class Type : unsigned char { null, integer, real, text, blob };
    struct Value {
        Type type = Type::null;
        std::int64_t integer = 0;
        double real = 0;
        std::size_t offset = 0, size = 0;
    };

    explicit ScannedPage(const std::vector<std::string>& names) : names_(names), order_(names.size()) {
        for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return names_[a] < names_[b]; });
    }
    void clear() {
        bytes_.clear();
        values_.clear();
    }
    // The row's columns from the statement (typeof() beside each, as the scan selects them).
    std::size_t add_row(Statement& statement) {
        const std::size_t first = values_.size();
        for (std::size_t i = 0; i < names_.size(); ++i) {
            const int column = static_cast<int>(2 * i + 1);
            const std::string_view type = statement.get_text_view(column - 1);
            Value& value = values_.emplace_back();
            if (type == "integer") {
                value.type = Type::integer;
                value.integer = statement.get_int(column);
            } else if (type == "real") {
                value.type = Type::real;
                value.real = statement.get_double(column);
            } else if (type == "text") {
                value.type = Type::text;
                std::tie(value.offset, value.size) = add_text(statement.get_text_view(column));
            } else if (type == "blob") {
                value.type = Type::blob;
            }
        }
        return first;
    }
    std::pair<std::size_t, std::size_t> add_text(std::string_view text) {
        const std::size_t offset = bytes_.size();
        bytes_ += text;
        return {offset, text.size()};
    }
    // Valid once the page is scanned whole.
    std::string_view text(std::size_t offset, std::size_t size) const { return std::string_view(bytes_).substr(offset, size); }

    Json value(std::size_t first, std::size_t column) const {
        const Value& value = values_[first + column];
        switch (value.type) {
        case Type::integer:
            return value.integer;
        case Type::real:
            if (!std::isfinite(value.real)) throw_sync(sync_code::value_invalid, "数值无法同步");
            return value.real;
        case Type::text: {
            const std::string_view text = this->text(value.offset, value.size);
            return is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text);
        }
        case Type::blob:
            throw_sync(sync_code::blob_in_database, "数据库二进制内容需要通过附件通道同步");
        case Type::null:
            break;
        }
        return nullptr;
    }
    // The row as a JSON object in member-name order.
    Json row(std::size_t first) const {
        Json row = Json::object();
        auto& object = row.get_ref<Json::object_t&>();
        object.reserve(names_.size() + 1);  // room for a pseudo-column
        for (const std::size_t column : order_) object.emplace_back(names_[column], value(first, column));
        return row;
    }
    std::size_t column_of(std::string_view name) const {
        return static_cast<std::size_t>(std::find(names_.begin(), names_.end(), name) - names_.begin());
    }
    std::optional<std::int64_t> integer(std::size_t first, std::size_t column) const {
        if (column >= names_.size() || values_[first + column].type != Type::integer) return std::nullopt;
        return values_[first + column].integer;
    }

private:
    const std::vector<std::string>& names_;
    std::vector<std::size_t> order_;  // columns by name
    std::string bytes_;
    std::vector<Value> values_;
};

}  // namespace

namespace {

// One stored version as the scan reads it, its texts valid until the next row.
struct StoredVersion {
    std::string table, key, uid;
    Json row;
    bool row_in_writer_form = false;
    std::string_view row_text, fields_text;
    bool deleted = false;
    RecordRefs refs;
};

void for_each_stored_version(Connection& connection, const SyncEnvironment& env, bool tombstones_only,
                             const std::function<void(StoredVersion&)>& take) {
    // Every uid at once: references point into other tables, and one query beats one per
    // reference; a few tombstones look theirs up.
    RowIdMap<std::string> uids;
    if (!tombstones_only) sync_db(sync_code::db_read, [&] {
        Statement statement = connection.query("SELECT table_name,local_key,entity_uid FROM sync_entities");
        while (statement.step()) uids.emplace(sync_row_id(statement.get_text_view(0), statement.get_text_view(1)), statement.get_text(2));
    });
    const auto find_uid = [&](std::string_view table, std::string_view key) -> std::optional<std::string> {
        if (tombstones_only) return find_entity_uid(connection, table, key);
        const auto it = uids.find(RowId{table, key});
        if (it == uids.end()) return std::nullopt;
        return it->second;
    };
    sync_db(sync_code::db_read, [&] {
        Statement statement = connection.query(
            tombstones_only ? "SELECT table_name,row_key,row_json,field_versions_json,deleted FROM sync_row_versions "
                              "WHERE deleted=1 ORDER BY table_name,row_key"
                            : "SELECT table_name,row_key,row_json,field_versions_json,deleted FROM sync_row_versions "
                              "ORDER BY table_name,row_key");
        while (statement.step()) {
            StoredVersion version;
            version.table = statement.get_text(0);
            version.key = statement.get_text(1);
            version.row_text = statement.get_text_view(2);
            try {
                version.row = parse_sync_row(version.row_text, version.row_in_writer_form);
            } catch (const JsonReadError&) {
                throw_sync(sync_code::state_invalid, sync_text::state_corrupt);
            }
            const SyncTableSpec* spec = find_table_spec(version.table);
            if (!spec) throw_sync(sync_code::table_unsupported, "同步状态包含未知数据类型");
            auto uid = find_uid(version.table, version.key);
            version.uid = uid ? std::move(*uid) : entity_uid(connection, env, version.table, version.key);
            version.refs = collect_row_refs(*spec, version.row, find_uid);
            version.fields_text = statement.get_text_view(3);
            version.deleted = statement.get_bool(4);
            take(version);
        }
    });
}

FieldStamps stamps_of(std::string_view text) {
    try {
        return read_field_stamps(text);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::state_invalid, sync_text::stamps_corrupt);
    }
}

}  // namespace

void for_each_row_state(Connection& connection, const SyncEnvironment& env,
                        const std::function<void(RecordState&&)>& take) {
    for_each_stored_version(connection, env, false, [&](StoredVersion& version) {
        RecordState record;
        record.table = std::move(version.table);
        record.key = std::move(version.key);
        record.uid = std::move(version.uid);
        record.row = std::move(version.row);
        record.fields = stamps_of(version.fields_text);
        record.deleted = version.deleted;
        record.refs = std::move(version.refs);
        take(std::move(record));
    });
}

void for_each_record_text(Connection& connection, const SyncEnvironment& env, bool tombstones_only,
                          const std::function<void(std::string_view, std::string_view, std::string&&)>& take) {
    for_each_stored_version(connection, env, tombstones_only, [&](StoredVersion& version) {
        // Texts the writer made go out as they are; anything else is read and written anew.
        std::string row_text, fields_text;
        if (!version.row_in_writer_form) row_text = sync_json_text(version.row);
        if (!is_field_stamps_text(version.fields_text)) fields_text = field_stamps_text(stamps_of(version.fields_text));
        take(version.table, version.key,
             record_bytes(version.table, version.key, version.uid,
                          version.row_in_writer_form ? version.row_text : std::string_view(row_text), version.deleted,
                          fields_text.empty() ? version.fields_text : std::string_view(fields_text), version.refs));
    });
}

void for_each_record_text(Connection& connection, const SyncEnvironment& env,
                          const std::function<void(std::string&&)>& take) {
    for_each_record_text(connection, env, false,
                         [&](std::string_view, std::string_view, std::string&& text) { take(std::move(text)); });
}

std::vector<RecordState> read_row_states(Connection& connection, const SyncEnvironment& env) {
    std::vector<RecordState> records;
    for_each_row_state(connection, env, [&](RecordState&& record) { records.push_back(std::move(record)); });
    return records;
}

namespace {

// The texts of the stamps one fold makes: they differ only in time and sequence, and an
// insert's stamp serves each of its fields.
class StampTextCache {
public:
    StampTextCache(std::string_view device_id, const AppliedSequences& context) {
        const std::string sample = field_stamp_text(FieldStamp{0, std::string(device_id), 0, context});
        // {"edited_at_ms":0,"device_id":…,"seq":0,"context":…}
        const std::size_t time = sample.find(':') + 1;
        const std::size_t seq = sample.find(",\"seq\":", time + 1) + 7;
        head_ = sample.substr(0, time);
        middle_ = sample.substr(time + 1, seq - time - 1);
        tail_ = sample.substr(seq + 1);
    }
    std::string_view text(const PendingEdit& edit) {
        if (edit.seq != seq_ || edit.at_ms != at_ms_ || text_.empty()) {
            seq_ = edit.seq;
            at_ms_ = edit.at_ms;
            text_ = head_ + std::to_string(edit.at_ms) + middle_ + std::to_string(edit.seq) + tail_;
        }
        return text_;
    }

private:
    std::string head_, middle_, tail_, text_;
    std::uint64_t seq_ = 0;
    std::int64_t at_ms_ = 0;
};

// The stored stamps (names in order, each once) with the row's fields that take a new one.
template <typename NewStamp>
std::string merged_stamps(const Json& row, const StampTexts& stored, const NewStamp& new_stamp, StampTextCache& texts) {
    std::vector<std::pair<std::string_view, const Json*>> members;
    members.reserve(row.size());
    for (auto it = row.begin(); it != row.end(); ++it) members.emplace_back(it.key(), &*it);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    bool first = true;
    const auto add = [&](std::string_view name, std::string_view text) {
        append_field_stamp(out, first, name, text);
        first = false;
    };
    auto kept = stored.begin();
    for (const auto& [name, value] : members) {
        for (; kept != stored.end() && kept->first < name; ++kept) add(kept->first, kept->second);
        const bool has_stored = kept != stored.end() && kept->first == name;
        if (const PendingEdit* edit = new_stamp(name, *value)) {
            add(name, texts.text(*edit));
        } else if (has_stored) {
            add(name, kept->second);
        }
        if (has_stored) ++kept;
    }
    for (; kept != stored.end(); ++kept) add(kept->first, kept->second);
    out += '}';
    return out;
}

// Uids of rows new to this device, written many to a statement, in the order of the uids:
// random uids one by one would each land on a page of their own in the uid index.
class NewEntities {
public:
    NewEntities(Connection& connection, std::string_view table) : connection_(connection), table_(table) {}
    void add(std::string key, std::string uid) { held_.emplace_back(std::move(key), std::move(uid)); }
    std::size_t held() const { return held_.size(); }
    void flush() {
        std::sort(held_.begin(), held_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        for (auto it = held_.begin(); it != held_.end();) {
            const auto end = it + std::min<std::ptrdiff_t>(per_statement, held_.end() - it);
            waiting_.assign(std::make_move_iterator(it), std::make_move_iterator(end));
            write_waiting();
            it = end;
        }
        held_.clear();
    }

private:
    void write_waiting() {
        if (waiting_.empty()) return;
        const auto insert_sql = [&] {
            std::string sql = "INSERT INTO sync_entities(table_name,local_key,entity_uid,deleted) VALUES";
            for (std::size_t i = 0; i < waiting_.size(); ++i) sql += i ? ",(?1,?,?,0)" : "(?1,?,?,0)";
            return sql;
        };
        const auto bind_and_run = [&](Statement& statement) {
            statement.bind_unowned(1, table_);
            int index = 1;
            for (const auto& [key, uid] : waiting_) {
                statement.bind_unowned(++index, key);
                statement.bind_unowned(++index, uid);
            }
            statement.run();
            statement.reset();  // the texts go
        };
        sync_db(sync_code::db_write, [&] {
            // A full statement is parsed once: its hundreds of placeholders cost more than binding them.
            if (waiting_.size() < per_statement) {
                Statement statement = connection_.prepare(insert_sql());
                bind_and_run(statement);
                return;
            }
            if (!full_) full_.emplace(connection_.prepare(insert_sql()));
            full_->reset();
            bind_and_run(*full_);
        });
        waiting_.clear();
    }

    static constexpr std::size_t per_statement = 100;
    Connection& connection_;
    std::string_view table_;
    std::vector<std::pair<std::string, std::string>> held_, waiting_;
    std::optional<Statement> full_;
};

}  // namespace

namespace {

constexpr std::string_view full_fold_setting = "sync_full_fold";

// What a full fold saw: capture journals edits only for this device, dataset and generation,
// and a change of schema may change rows beside it. Empty while capture is off.
std::string fold_context(Connection& connection) {
    return sync_db(sync_code::db_read, [&] {
        Statement state = connection.query("SELECT device_id,dataset_id,generation FROM sync_local_state WHERE id=1");
        if (!state.step() || state.get_text_view(1).empty()) return std::string();
        const Json context{state.get_text(0), state.get_text(1), state.get_text(2),
                           connection.query_int("PRAGMA schema_version").value_or(0)};
        return context.dump();
    });
}

// New uids held for one write of them, at most.
constexpr std::size_t held_entities_most = 50'000;

// Rows one fold batch takes.
std::size_t fold_page(const SyncEnvironment& env) { return std::min<std::size_t>(env.batch_rows, 2000); }

}  // namespace

bool journal_fold_suffices(Connection& connection, const SyncEnvironment& env) {
    const std::string context = fold_context(connection);
    if (context.empty()) return false;
    return sync_db(sync_code::db_read, [&] {
        if (get_app_setting(connection, full_fold_setting) != context) return false;
        const auto journaled = connection.query_int("SELECT count(*) FROM (SELECT 1 FROM sync_pending_edits LIMIT ?1)",
                                                    static_cast<std::int64_t>(fold_page(env)) + 1);
        return journaled.value_or(0) <= static_cast<std::int64_t>(fold_page(env));
    });
}

void forget_full_fold(Connection& connection) {
    sync_db(sync_code::db_write, [&] { connection.execute("DELETE FROM app_settings WHERE key=?1", full_fold_setting); });
}

namespace {

// A row's stored version as the scan joined it.
struct Stored {
    std::string_view row, fields;
    bool deleted;
};
// What the scan found beside the row: its version, and its entity's uid and deleted flag;
// the texts are the page's, or `owned` once looked up on their own.
struct Joined {
    std::optional<Stored> stored;
    std::optional<std::string_view> uid;
    std::optional<bool> entity_deleted;
    std::pair<std::string, std::string> owned;
};
struct Scanned {
    std::size_t first_value;
    Joined joined;
    std::optional<std::pair<std::string_view, Json>> pseudo;
};
// Texts of the join, as places in the page until it is scanned whole.
struct JoinedTexts {
    std::pair<std::size_t, std::size_t> row, fields, uid;
};
// What a row's version comes to, worked out beside the writes (no statement runs): its texts
// and whether anything changed. A row whose key needs a statement first is left to the fold's
// own thread (`on_this_thread`).
struct Versioned {
    std::exception_ptr failure;
    bool on_this_thread = false;
    bool same = false;
    std::string key, row_text, fields_text;
    // The stamps as the writer makes them, for a record, when the stored text is not.
    std::string record_fields;
    std::vector<RecordSpool::WaitingRef> refs;
    std::exception_ptr unreadable_refs;
    Json row;  // kept only for this thread
};
// A live version whose row is gone, with its stamps.
struct Gone {
    std::string key, fields;
};

AppliedSequences seen_context_of(const AppliedSequences& context, const SeenPeerFile* seen) {
    AppliedSequences seen_context = context;
    if (seen) seen_context[seen->device] = std::max(seen_context[seen->device], seen->seq);
    return seen_context;
}

// What every table's fold shares: the journal, the stamps, the prepared insert and the batch clock.
struct FoldShared {
    FoldShared(Connection& connection, const SyncEnvironment& env, std::string_view device_id, std::int64_t fold_seq,
               const CommitPoint& commit_point, bool journaled_only, const FoldedRowSink& folded,
               const SeenPeerFile* seen, BatchPreparer& preparer, const Journal& journal)
        : connection(connection), env(env), device_id(device_id), fold_seq(fold_seq), commit_point(commit_point),
          journaled_only(journaled_only), folded(folded), seen(seen), preparer(preparer), journal(journal),
          now_ms(env.now_ms()), context(applied_sequences(connection)), batch_clock(env), page(fold_page(env)),
          fold_edit{now_ms, static_cast<std::uint64_t>(fold_seq)},
          fold_stamp{now_ms, std::string(device_id), static_cast<std::uint64_t>(fold_seq), context},
          seen_context(seen_context_of(context, seen)) {
        for (std::size_t i = 0; i < preparer.workers(); ++i) {
            stamp_texts.emplace_back(device_id, context);
            if (seen) seen_texts.emplace_back(device_id, seen_context);
        }
    }

    // Each batch leaves every version it wrote whole.
    void count_row(std::size_t rows = 1, const std::function<void()>& before_commit = {}) {
        if (commit_point && batch_clock.due(rows)) {
            if (before_commit) before_commit();
            commit_point();
        }
    }
    // A row merged already from the peer file in progress was seen as it came from there.
    bool has_seen(std::string_view table, std::string_view key) const {
        return seen && seen->rows && seen->rows->contains(RowId{table, key});
    }
    FieldStamp stamp_of(const PendingEdit& edit, bool seen_row) const {
        return FieldStamp{edit.at_ms, std::string(device_id), edit.seq, seen_row ? seen_context : context};
    }
    const PendingFields* pending_of(const std::string& table, const std::string& key) const {
        const TableJournal* journaled = journal.table(table);
        return journaled ? journaled->find(key) : nullptr;
    }
    void write_version(const std::string& table, const std::string& key, const Versioned& out);

    Connection& connection;
    const SyncEnvironment& env;
    const std::string_view device_id;
    const std::int64_t fold_seq;
    const CommitPoint& commit_point;
    const bool journaled_only;
    const FoldedRowSink& folded;
    const SeenPeerFile* const seen;
    BatchPreparer& preparer;
    const Journal& journal;
    const std::int64_t now_ms;
    const AppliedSequences context;
    BatchClock batch_clock;
    // Rows a scan reads at a time: the statement is done with before a commit point.
    const std::size_t page;
    const PendingEdit fold_edit;
    const FieldStamp fold_stamp;
    const AppliedSequences seen_context;
    // Kept prepared: one version is written per row. The row's texts are bound as they are.
    std::optional<Statement> version_insert;
    std::vector<StampTextCache> stamp_texts;
    std::vector<StampTextCache> seen_texts;
};

void FoldShared::write_version(const std::string& table, const std::string& key, const Versioned& out) {
    sync_db(sync_code::db_write, [&] {
        if (!version_insert) {
            version_insert.emplace(connection.prepare(
                "INSERT INTO sync_row_versions(table_name,row_key,row_json,field_versions_json,deleted,"
                "edited_at_ms,device_id,seq) VALUES(?1,?2,?3,?4,0,?5,?6,?7) ON CONFLICT(table_name,row_key) DO "
                "UPDATE SET row_json=excluded.row_json,field_versions_json=excluded.field_versions_json,deleted=0,"
                "edited_at_ms=excluded.edited_at_ms,device_id=excluded.device_id,seq=excluded.seq"));
        }
        Statement& insert = *version_insert;
        insert.bind_unowned(1, table).bind_unowned(2, key).bind_unowned(3, out.row_text);
        insert.bind_unowned(4, out.fields_text).bind(5, now_ms).bind_unowned(6, device_id).bind(7, fold_seq);
        insert.run();
        insert.reset();  // the texts move on
    });
}

// Nothing this fold writes for the table's rows is met again by its scan, so a table with no
// version and no entity at the start has none to join for any of its rows.
bool has_versions_or_entities(Connection& connection, const std::string& table) {
    return sync_db(sync_code::db_read, [&] {
        return connection.query_int("SELECT EXISTS(SELECT 1 FROM sync_row_versions WHERE table_name=?1) OR "
                                    "EXISTS(SELECT 1 FROM sync_entities WHERE table_name=?1)",
                                    table) == 1;
    });
}

// The fold of one table: its rows scanned page by page and versioned as the scan reads them
// (the scan reads this table, the writes go to the sync tables only), then its vanished rows
// tombstoned.
class TableFold {
public:
    TableFold(FoldShared& fold, const SyncTableSpec& spec, const TableJournal* journaled)
        : fold_(fold), connection_(fold.connection), spec_(spec), table_(spec.table), journaled_(journaled),
          reusable_table_(!spec.owner_key() && !facts_of(spec).content_addressed),
          table_joined_(fold.journaled_only || has_versions_or_entities(connection_, table_)),
          first_sql_(scan_sql(connection_, spec, names_, fold.journaled_only ? ScanPart::journaled : ScanPart::first,
                              table_joined_)),
          next_sql_(next_scan_sql()), new_entities_(connection_, spec.table), page_rows_(names_) {}

    void run() {
        if (fold_.journaled_only) note_journaled_keys();
        scan_pages();
        new_entities_.flush();  // a full last page ends on an empty one
        tombstone_gone_rows();
    }

private:
    std::string next_scan_sql() {
        names_.clear();
        return scan_sql(connection_, spec_, names_, ScanPart::after_key, table_joined_);
    }
    void note_journaled_keys();
    void scan_pages();
    void read_page(const std::optional<Json>& last_key, std::vector<Scanned>& batch);
    void version_page(std::vector<Scanned>& batch);
    std::pair<const Json*, std::string> key_of(const Json& row) const;
    bool needs_this_thread(const Json& key_member, const Joined& joined) const;
    void prepare(const Scanned& scanned, Versioned& out, std::size_t worker);
    void compute(const Json& row, const Joined& joined, Versioned& out, std::size_t worker);
    std::string restamped_fields(const Json& row, const Stored* stored, const PendingFields* edits, bool seen_row,
                                 StampTextCache& texts) const;
    void refs_of(const Json& row, Versioned& out) const;
    void version_row(Joined& joined, Versioned& out);
    bool version_on_this_thread(Joined& joined, Versioned& out);
    void join_by_row_key(const std::string& key, Joined& joined);
    void move_freed_key(const std::string& key, Joined& joined);
    std::string uid_of(const Joined& joined, const std::string& key, bool plain_key);
    std::vector<Gone> gone_rows();
    void tombstone_gone_rows();
    void tombstone(const Gone& version);

    FoldShared& fold_;
    Connection& connection_;
    const SyncTableSpec& spec_;
    const std::string table_;
    const TableJournal* const journaled_;
    const bool reusable_table_;
    const bool table_joined_;
    std::vector<std::string> names_;
    const std::string first_sql_, next_sql_;
    TextSet met_;  // the keys the scan met
    NewEntities new_entities_;
    ScannedPage page_rows_;
};

void TableFold::note_journaled_keys() {
    sync_db(sync_code::db_write, [&] {
        connection_.execute_batch(
            "CREATE TEMP TABLE IF NOT EXISTS sync_fold_keys(row_key TEXT PRIMARY KEY) WITHOUT ROWID;"
            "DELETE FROM temp.sync_fold_keys;");
        for (const auto& key : journaled_->keys) {
            connection_.execute("INSERT INTO temp.sync_fold_keys(row_key) VALUES(?1)", key);
        }
    });
}

// Batches by key; the scan statement is done with before a commit point lets go.
void TableFold::scan_pages() {
    std::optional<Json> last_key;
    const std::size_t key_column = page_rows_.column_of(spec_.key_column);
    const bool has_pseudo = takes_pseudo_column(spec_.table);
    const std::size_t id_column = page_rows_.column_of("id");
    for (;;) {
        std::vector<Scanned> batch;
        read_page(last_key, batch);
        if (batch.empty()) break;
        if (key_column >= names_.size()) throw_sync(sync_code::row_key, "同步数据缺少可用主键");
        last_key = page_rows_.value(batch.back().first_value, key_column);
        if (has_pseudo) {
            for (auto& scanned : batch) {
                scanned.pseudo = pseudo_column(connection_, spec_.table, page_rows_.integer(scanned.first_value, id_column));
            }
        }
        version_page(batch);
        const bool last = fold_.journaled_only || batch.size() < fold_.page;
        // Each commit leaves every live row with its uid; until then the uids wait, so more
        // of them go into the uid index in one pass.
        if (last || new_entities_.held() >= held_entities_most) new_entities_.flush();
        fold_.count_row(batch.size(), [&] { new_entities_.flush(); });
        if (last) break;
    }
}

void TableFold::read_page(const std::optional<Json>& last_key, std::vector<Scanned>& batch) {
    page_rows_.clear();
    std::vector<JoinedTexts> joined_texts;
    sync_db(sync_code::db_read, [&] {
        Statement statement = connection_.prepare(last_key ? next_sql_ : first_sql_);
        statement.bind(1, table_);
        if (last_key) bind_json_value(statement, 2, *last_key);
        if (!fold_.journaled_only) statement.bind(3, static_cast<std::int64_t>(fold_.page));
        const int extra = static_cast<int>(2 * names_.size());
        while (statement.step()) {
            Scanned& scanned = batch.emplace_back();
            scanned.first_value = page_rows_.add_row(statement);
            JoinedTexts& texts = joined_texts.emplace_back();
            if (!statement.is_null(extra)) {
                texts.row = page_rows_.add_text(statement.get_text_view(extra));
                texts.fields = page_rows_.add_text(statement.get_text_view(extra + 1));
                scanned.joined.stored = Stored{{}, {}, statement.get_bool(extra + 2)};
            }
            if (!statement.is_null(extra + 3)) {
                texts.uid = page_rows_.add_text(statement.get_text_view(extra + 3));
                scanned.joined.uid.emplace();
                scanned.joined.entity_deleted = statement.get_int(extra + 4) == 1;
            }
        }
    });
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Joined& joined = batch[i].joined;
        const auto& [row, fields, uid] = joined_texts[i];
        if (joined.stored) {
            joined.stored->row = page_rows_.text(row.first, row.second);
            joined.stored->fields = page_rows_.text(fields.first, fields.second);
        }
        if (joined.uid) joined.uid = page_rows_.text(uid.first, uid.second);
    }
}

// The rows' texts and stamps are worked out on helpers while this thread runs the statements.
void TableFold::version_page(std::vector<Scanned>& batch) {
    std::vector<Versioned> versioned(batch.size());
    const BatchPreparer::Batch prepared = fold_.preparer.start(
        batch.size(), [&](std::size_t i, std::size_t worker) { prepare(batch[i], versioned[i], worker); });
    for (std::size_t i = 0; i < batch.size(); ++i) {
        fold_.preparer.wait(i);
        version_row(batch[i].joined, versioned[i]);
    }
}

std::pair<const Json*, std::string> TableFold::key_of(const Json& row) const {
    const auto key_member = row.find(spec_.key_column);
    auto key_text = key_member == row.end() ? std::nullopt : row_key_text(*key_member);
    if (!key_text) throw_sync(sync_code::row_key, "同步数据缺少可用主键");
    return {&*key_member, std::move(*key_text)};
}

// Needs a statement before its texts: a key the join cannot match, or a freed integer key.
bool TableFold::needs_this_thread(const Json& key_member, const Joined& joined) const {
    if (!key_member.is_number_integer() && !key_member.is_string()) return true;
    const bool reusable = reusable_table_ && key_member.is_number_integer();
    const auto& stored = joined.stored;
    return reusable && (stored ? stored->deleted : joined.entity_deleted.value_or(false));
}

// On a helper: the row object and everything but what needs a statement; a failure waits for
// its row's turn. The object is let go here, where it was made.
void TableFold::prepare(const Scanned& scanned, Versioned& out, std::size_t worker) {
    try {
        Json row = page_rows_.row(scanned.first_value);
        if (scanned.pseudo) row[std::string(scanned.pseudo->first)] = scanned.pseudo->second;
        auto [key_member, key] = key_of(row);
        out.key = std::move(key);
        if (needs_this_thread(*key_member, scanned.joined)) {
            out.on_this_thread = true;
            out.row = std::move(row);
            return;
        }
        compute(row, scanned.joined, out, worker);
        if (fold_.folded) refs_of(row, out);
    } catch (...) {
        out.failure = std::current_exception();
    }
}

void TableFold::compute(const Json& row, const Joined& joined, Versioned& out, std::size_t worker) {
    const bool seen_row = fold_.has_seen(table_, out.key);
    StampTextCache& texts = seen_row ? fold_.seen_texts[worker] : fold_.stamp_texts[worker];
    const auto& stored = joined.stored;
    out.row_text = sync_json_text(row);
    const PendingFields* edits = fold_.pending_of(table_, out.key);
    if (stored && !edits && stored->row == out.row_text) {
        // Same image and no journaled edit: every stamp stays as it is, text and all,
        // once it reads (text in the writer's form is checked without being kept).
        if (!is_field_stamps_text(stored->fields)) out.record_fields = field_stamps_text(stamps_of(stored->fields));
        out.fields_text = stored->fields;
    } else {
        out.fields_text = restamped_fields(row, stored ? &*stored : nullptr, edits, seen_row, texts);
    }
    out.same = stored && !stored->deleted && stored->row == out.row_text && stored->fields == out.fields_text;
}

// Stamps in the writer's form stay text; any other form is read (or refused) here.
std::string TableFold::restamped_fields(const Json& row, const Stored* stored, const PendingFields* edits,
                                        bool seen_row, StampTextCache& texts) const {
    std::optional<StampTexts> stored_texts = StampTexts{};
    FieldStamps stamps;
    if (stored) {
        stored_texts = field_stamp_texts(stored->fields);
        if (!stored_texts) stamps = stamps_of(stored->fields);
    }
    Json stored_row;
    if (stored) {
        try {
            stored_row = parse_sync_row(stored->row);
        } catch (const JsonReadError&) {
            throw_sync(sync_code::state_invalid, sync_text::state_corrupt);
        }
    }
    // A field keeps its stored stamp (or stays without one) when its value is the stored one
    // and no edit names it; any other field takes a new stamp.
    const auto new_stamp = [&](std::string_view name, const Json& value) -> const PendingEdit* {
        const PendingEdit* edit = edits ? edits->find(name) : nullptr;
        if (stored && !edit && stored_row.is_object()) {
            const auto old = stored_row.find(name);
            if (old != stored_row.end() && json_equal_strict(*old, value)) return nullptr;
        }
        return edit ? edit : &fold_.fold_edit;
    };
    if (stored_texts) return merged_stamps(row, *stored_texts, new_stamp, texts);
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (const PendingEdit* edit = new_stamp(it.key(), *it)) stamps[it.key()] = fold_.stamp_of(*edit, seen_row);
    }
    return field_stamps_text(stamps);
}

// References that cannot be read fail the record, not the fold.
void TableFold::refs_of(const Json& row, Versioned& out) const {
    try {
        out.refs = RecordSpool::waiting_refs(spec_, row);
    } catch (...) {
        out.unreadable_refs = std::current_exception();
    }
}

void TableFold::version_row(Joined& joined, Versioned& out) {
    if (out.failure) std::rethrow_exception(out.failure);
    const std::string& key = out.key;
    if (table_joined_) met_.insert(key);  // unjoined, every version is this fold's own
    // An integer or text key, which the join matched (a prepared row has one).
    const bool plain_key = out.on_this_thread ? version_on_this_thread(joined, out) : true;
    // An unchanged version is left as it is: most rows of a fold are, and rewriting each
    // would only refresh its bookkeeping columns.
    if (!out.same) fold_.write_version(table_, key, out);
    std::string uid = uid_of(joined, key, plain_key);
    if (fold_.folded) {
        fold_.folded({&spec_, key, std::move(uid), std::move(out.row_text),
                      out.record_fields.empty() ? std::move(out.fields_text) : std::move(out.record_fields),
                      std::move(out.refs), out.unreadable_refs});
    }
}

// A row left to this thread: its version looked up by its row key when the join could not
// match it, its freed key moved away; then its texts. True for an integer or text key.
bool TableFold::version_on_this_thread(Joined& joined, Versioned& out) {
    const Json& row = out.row;
    const Json& key_member = row.at(spec_.key_column);
    const bool plain_key = key_member.is_number_integer() || key_member.is_string();
    // The join matched the key's text as SQLite writes it, which is the row key for integer
    // and text keys; any other key is looked up by its row key.
    if (!plain_key) join_by_row_key(out.key, joined);
    if (needs_this_thread(key_member, joined) && key_member.is_number_integer()) move_freed_key(out.key, joined);
    compute(row, joined, out, fold_.stamp_texts.size() - 1);
    if (fold_.folded) refs_of(row, out);
    return plain_key;
}

void TableFold::join_by_row_key(const std::string& key, Joined& joined) {
    joined = {};
    sync_db(sync_code::db_read, [&] {
        Statement statement = connection_.query(
            "SELECT row_json,field_versions_json,deleted FROM sync_row_versions WHERE table_name=?1 "
            "AND row_key=?2",
            table_, key);
        if (!statement.step()) return;
        joined.owned = {statement.get_text(0), statement.get_text(1)};
        joined.stored = Stored{joined.owned.first, joined.owned.second, statement.get_bool(2)};
    });
}

// SQLite hands a freed integer key to the next insert: the tombstone moves to a fresh key and
// the new row starts as a new entity.
void TableFold::move_freed_key(const std::string& key, Joined& joined) {
    new_entities_.flush();
    const std::string moved = next_local_key(connection_, spec_);
    sync_db(sync_code::db_write, [&] {
        for (const char* sql_text :
             {"UPDATE sync_entities SET local_key=?3 WHERE table_name=?1 AND local_key=?2",
              "UPDATE sync_row_versions SET row_key=?3 WHERE table_name=?1 AND row_key=?2",
              "UPDATE sync_peer_rows SET row_key=?3 WHERE table_name=?1 AND row_key=?2",
              "UPDATE sync_conflicts SET row_key=?3 WHERE table_name=?1 AND row_key=?2"}) {
            connection_.execute(sql_text, table_, key, moved);
        }
    });
    joined.stored.reset();
    joined.uid.reset();
}

// The join (or the key's move just now) says an integer or text key has no uid yet.
std::string TableFold::uid_of(const Joined& joined, const std::string& key, bool plain_key) {
    if (joined.uid) return std::string(*joined.uid);
    if (plain_key) {
        std::string uid = new_entity_uid(fold_.env, table_, key);
        new_entities_.add(key, uid);
        return uid;
    }
    new_entities_.flush();
    return entity_uid(connection_, fold_.env, table_, key);
}

// The keys alone come from the primary key's index; only a row the scan did not meet has its
// version read, and a tombstone stays as it is.
std::vector<Gone> TableFold::gone_rows() {
    return sync_db(sync_code::db_read, [&] {
        std::vector<std::string> unseen;
        if (fold_.journaled_only) {
            for (const auto& key : journaled_->keys) {
                if (!met_.contains(key)) unseen.push_back(key);
            }
        } else if (table_joined_) {
            std::set<std::string, std::less<>> tombstones;
            Statement dead =
                connection_.query("SELECT row_key FROM sync_row_versions WHERE table_name=?1 AND deleted=1", table_);
            while (dead.step()) tombstones.insert(dead.get_text(0));
            Statement statement = connection_.query("SELECT row_key FROM sync_row_versions WHERE table_name=?1", table_);
            while (statement.step()) {
                const std::string_view key = statement.get_text_view(0);
                if (!met_.contains(key) && !tombstones.contains(key)) unseen.emplace_back(key);
            }
        }
        std::vector<Gone> out;
        for (auto& key : unseen) {
            auto fields = connection_.query_text(
                "SELECT field_versions_json FROM sync_row_versions WHERE table_name=?1 AND row_key=?2 AND deleted=0",
                table_, key);
            if (fields) out.push_back({std::move(key), std::move(*fields)});
        }
        return out;
    });
}

void TableFold::tombstone_gone_rows() {
    const auto gone = gone_rows();
    for (const auto& version : gone) {
        tombstone(version);
        fold_.count_row();
    }
}

void TableFold::tombstone(const Gone& version) {
    FieldStamps stamps;
    try {
        stamps = read_field_stamps(version.fields);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::state_invalid, sync_text::stamps_corrupt);
    }
    const PendingFields* edits = fold_.pending_of(table_, version.key);
    const PendingEdit* edit = edits ? edits->find("__deleted") : nullptr;
    stamps["__deleted"] = edit ? fold_.stamp_of(*edit, fold_.has_seen(table_, version.key)) : fold_.fold_stamp;
    sync_db(sync_code::db_write, [&] {
        connection_.execute(
            "UPDATE sync_row_versions SET field_versions_json=?3,deleted=1,edited_at_ms=?4,device_id=?5,seq=?6 "
            "WHERE table_name=?1 AND row_key=?2",
            table_, version.key, field_stamps_text(stamps), fold_.now_ms, fold_.device_id, fold_.fold_seq);
    });
}

// Edits journaled while the lock was let go are the next fold's. Without any, the journal is
// emptied whole, which SQLite does page by page rather than row by row.
void empty_journal(Connection& connection, std::int64_t last_seq) {
    sync_db(sync_code::db_write, [&] {
        if (connection.query_int("SELECT EXISTS(SELECT 1 FROM sync_pending_edits WHERE seq>?1)", last_seq) == 1) {
            connection.execute("DELETE FROM sync_pending_edits WHERE seq<=?1", last_seq);
        } else {
            connection.execute("DELETE FROM sync_pending_edits");
        }
    });
}

}  // namespace

void fold_into_row_versions(Connection& connection, const SyncEnvironment& env, std::string_view device_id,
                            std::int64_t fold_seq, const CommitPoint& commit_point, bool journaled_only,
                            const FoldedRowSink& folded, const SeenPeerFile* seen) {
    // The journal's images, then the rows' texts and stamps, are worked out on helpers while
    // this thread runs the statements.
    BatchPreparer preparer(spare_cores(3));
    const Journal journal = read_journal(connection, journaled_only, preparer);
    if (journaled_only && journal.tables.empty()) return;
    FoldShared fold(connection, env, device_id, fold_seq, commit_point, journaled_only, folded, seen, preparer, journal);
    for (const auto& spec : sync_tables()) {
        const TableJournal* journaled = journal.table(std::string(spec.table));
        if (journaled_only && !journaled) continue;
        TableFold(fold, spec, journaled).run();
    }
    empty_journal(connection, journal.last_seq);
    if (!journaled_only) {
        const std::string context = fold_context(connection);
        if (!context.empty()) sync_db(sync_code::db_write, [&] { set_app_setting(connection, full_fold_setting, context); });
    }
}

std::vector<RecordState> fold_pending_edits(Connection& connection, const SyncEnvironment& env,
                                            std::string_view device_id, std::int64_t fold_seq) {
    fold_into_row_versions(connection, env, device_id, fold_seq);
    return read_row_states(connection, env);
}

}  // namespace qalo
