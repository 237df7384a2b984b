/*
 * Writes synced rows into the local tables and computes the pseudo columns, which stand for links
 * kept in other tables. LocalRowWriter::write takes a pseudo column off the row, hands the rest to
 * write_plain, which updates or inserts, and passes the link change to write_links. When links are
 * deferred, three queues fill up: rows waiting for a parent, held inserts for full-text indexed
 * tables, and link writes. flush_links and flush_ready empty them in that order, because links
 * look for rows that must already stand in their tables. The caller has to flush before it
 * commits, or queued work is not part of that commit.
 */
#include "sync/rows.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/capture_triggers.hpp"
#include "db/connection.hpp"
#include "sync/registry.hpp"
#include "sync/sync_error.hpp"
#include "util/json_reader.hpp"
#include "works/project_relations.hpp"

namespace qalo {

std::optional<std::string_view> entity_kind_for_table(std::string_view table) {
    const SyncTableFacts* facts = find_table_facts(table);
    // A table without facts and one whose link_kind is empty are treated alike: it takes no part
    // in project relations.
    if (!facts || facts->link_kind.empty()) return std::nullopt;
    return facts->link_kind;
}

// The inner ORDER BY makes the text depend on the set of links and not on the order they were
// added: links to 9 and 4 give [4,9]. Without it equal sets could look like a change. An absent id
// matches no row and gives [].
std::string linked_projects_text(Connection& connection, std::optional<std::int64_t> expert_id) {
    return connection
        .query_text(
            "SELECT json_group_array(work_id) FROM (SELECT work_id FROM kol_projects WHERE expert_id=?1 ORDER BY "
            "work_id)",
            expert_id)
        .value_or("[]");
}

bool takes_pseudo_column(std::string_view table) {
    const SyncTableFacts* facts = find_table_facts(table);
    return facts && facts->pseudo_column != PseudoColumn::none;
}

// No result means that the table has no pseudo column; a JSON null inside the result means that it
// has one but no clinical work is linked. Callers need the difference, since null is a value that
// travels.
std::optional<std::pair<std::string_view, Json>> pseudo_column(Connection& connection, std::string_view table,
                                                                 std::optional<std::int64_t> id) {
    const SyncTableFacts* facts = find_table_facts(table);
    if (!facts) return std::nullopt;
    const std::string_view name = pseudo_column_name(facts->pseudo_column);
    switch (facts->pseudo_column) {
        case PseudoColumn::none: return std::nullopt;
        case PseudoColumn::linked_projects_json:
            return std::pair<std::string_view, Json>(
                name, sync_db(sync_code::db_read, [&] { return linked_projects_text(connection, id); }));
        // Leaves the switch for the relation lookup below.
        case PseudoColumn::clinical_work_id: break;
    }
    const auto relation = sync_db(sync_code::db_read,
                                  [&] { return get_project_relation(connection, facts->link_kind, id.value_or(0)); });
    Json work = nullptr;
    if (relation && relation->clinical_work_id) work = *relation->clinical_work_id;
    return std::pair<std::string_view, Json>(name, std::move(work));
}

// Expects a JSON object and overwrites a member already there under the pseudo column's name.
// Tables without such a column leave the row as it is.
void add_pseudo_columns(Connection& connection, std::string_view table, Json& row) {
    const auto id_member = row.find("id");
    const std::optional<std::int64_t> id = id_member != row.end() ? json_int64(*id_member) : std::nullopt;
    if (auto column = pseudo_column(connection, table, id)) row[std::string(column->first)] = std::move(column->second);
}

// Looks for another local row that already holds the values of one of this row's secondary keys,
// which would make writing the row clash. Keys are tried in their listed order and the first clash
// is returned, so more may remain after it is resolved. The result points at the key's entry in
// the table facts.
std::optional<KeyHolder> find_key_holder(Connection& connection, const SyncTableSpec& spec, const Json& row) {
    if (!row.is_object()) return std::nullopt;
    const auto own_key = row.find(spec.key_column);
    for (const SecondaryKey& key : facts_of(spec).secondary_keys) {
        std::vector<const Json*> values;
        for (const auto column : key.columns) {
            const auto value = row.find(column);
            if (value == row.end() || value->is_null()) break;  // NULLs never clash
            values.push_back(&*value);
        }
        // The loop above stops at a missing or null column, which leaves fewer values than
        // columns: this key cannot clash.
        if (values.size() != key.columns.size()) continue;
        // ?1 is the row's own key, so a row does not clash with itself. The key columns follow
        // from ?2 on, and the bindings below use the same offset: two columns take ?2 and ?3.
        std::string sql =
            fmt::format("SELECT CAST({0} AS TEXT) FROM {1} WHERE {0} IS NOT ?1", quote_identifier(spec.key_column),
                        quote_identifier(spec.table));
        for (std::size_t i = 0; i < key.columns.size(); ++i) {
            sql += fmt::format(" AND {}=?{}", quote_identifier(key.columns[i]), i + 2);
        }
        // Such a key holds just for rows whose only_column has one of the listed values. The row
        // itself must have one, and the query looks among the rows that do.
        if (!key.only_column.empty()) {
            const auto value = row.find(key.only_column);
            if (value == row.end() || !value->is_string() ||
                std::find(key.only_values.begin(), key.only_values.end(), value->get_ref<const std::string&>()) ==
                    key.only_values.end()) {
                continue;
            }
            sql += fmt::format(" AND {} IN (", quote_identifier(key.only_column));
            for (std::size_t i = 0; i < key.only_values.size(); ++i) {
                // Written as literals, not bound, so a listed value must not contain a single
                // quote.
                sql += fmt::format("{}'{}'", i == 0 ? "" : ",", key.only_values[i]);
            }
            sql += ')';
        }
        sql += " LIMIT 1";
        auto holder = sync_db(sync_code::db_read, [&]() -> std::optional<std::string> {
            Statement statement = connection.prepare(sql);
            // A row without key leaves ?1 unbound, which SQLite reads as NULL: IS NOT NULL then
            // lets every row with a key count as another one.
            if (own_key != row.end()) {
                check_sql_value(*own_key);
                bind_json_value(statement, 1, *own_key);
            }
            for (std::size_t i = 0; i < values.size(); ++i) {
                check_sql_value(*values[i]);
                bind_json_value(statement, static_cast<int>(i) + 2, *values[i]);
            }
            if (!statement.step()) return std::nullopt;
            return statement.get_text(0);
        });
        if (holder) return KeyHolder{&key, std::move(*holder)};
    }
    return std::nullopt;
}

// A deferred function runs when the caller's row may be gone, so it must own what it uses; the
// lambdas in write capture copies for that reason.
void LocalRowWriter::write_links(const std::function<void()>& links) {
    if (defer_links_) {
        deferred_.push_back(links);
    } else {
        links();
    }
}

// Tells whether the rows named by the foreign keys stand in their tables. A missing or null
// reference needs no parent, and a target outside the registry is not checked. The first absent
// parent ends the search.
bool LocalRowWriter::parents_present(const SyncTableSpec& spec, const Json& row) {
    for (const auto& [column, target] : spec.foreign_keys) {
        const auto value = row.find(column);
        if (value == row.end() || value->is_null()) continue;
        const SyncTableSpec* target_spec = find_table_spec(target);
        if (!target_spec) continue;
        check_sql_value(*value);
        // A held parent is not in its table yet, and the query below would report it missing.
        if (is_held(target_spec->table, *value)) flush_inserts();
        // Many rows name the same few parents; a parent seen in this batch is there still
        // unless the merger deleted a row since (forget_parents).
        const auto key_text = row_key_text(*value);
        if (key_text && present_parents_.contains(RowId{target_spec->table, *key_text})) continue;
        const TableInfo& info = table_info(*target_spec);
        const bool present = sync_db(sync_code::db_read, [&] {
            Statement statement = connection_.prepare(info.exists_sql);
            bind_json_value(statement, 1, *value);
            return statement.step() && statement.get_bool(0);
        });
        if (!present) return false;
        // Only presence is remembered. A parent found absent is asked for again, since it may
        // arrive later in the batch.
        if (key_text) present_parents_.insert(sync_row_id(target_spec->table, *key_text));
    }
    return true;
}

// Puts a row aside when links are deferred and a parent is missing; it is kept as text and parsed
// again at the flush. The callback runs once write has returned, which for a held insert is before
// the row reaches its table, so it must not count on reading the row back.
void LocalRowWriter::write_new(const SyncTableSpec& spec, const Json& row, std::function<void()> written) {
    if (defer_links_ && row.is_object() && !parents_present(spec, row)) {
        waiting_rows_.push_back({&spec, sync_json_text(row), std::move(written)});
        return;
    }
    write(spec, row);
    if (written) written();
}

namespace {

// Rows held before they are flushed, and also the most rows one statement takes.
constexpr std::size_t held_insert_limit = 512;
constexpr std::size_t rows_per_insert_limit = 30000;  // bound values, under SQLite's 32766

}  // namespace

// SQLite 3.40's FTS5 writes its pending terms out as a new segment at the start of every
// statement that opens a statement journal, and an insert that fires an index trigger is
// one: row by row, an import of many such rows writes (and then merges) a segment per row.
// Held and inserted many rows per statement in key order, the index takes them in one go.
// Which tables feed a full-text index is read from their triggers.
bool LocalRowWriter::feeds_text_index(std::string_view table) {
    // The answer is kept per table, so triggers created after the first question go unnoticed by
    // this writer.
    if (const auto it = text_indexed_.find(table); it != text_indexed_.end()) return it->second;
    const bool feeds = sync_db(sync_code::db_read, [&] {
        return connection_.query_int(
                   "SELECT EXISTS(SELECT 1 FROM sqlite_master t JOIN sqlite_master v ON v.type='table' AND "
                   "v.sql LIKE 'CREATE VIRTUAL TABLE%fts5%' AND instr(t.sql,'INSERT INTO '||v.name)>0 "
                   "WHERE t.type='trigger' AND t.tbl_name=?1)",
                   table) == 1;
    });
    text_indexed_.emplace(std::string(table), feeds);
    return feeds;
}

// Compares key texts, so the string "7" finds a row held under the integer 7. The first test
// spares making the text when nothing is held.
bool LocalRowWriter::is_held(std::string_view table, const Json& key) {
    if (held_keys_.empty()) return false;
    const auto text = row_key_text(key);
    return text && held_keys_.contains(RowId{table, *text});
}

// Writes the held inserts, grouped by table and column list. The queue and its key set are emptied
// before any SQL runs, so after a failure the rows are no longer held and the caller has to give
// up the batch.
void LocalRowWriter::flush_inserts() {
    auto held = std::move(held_inserts_);
    held_inserts_.clear();
    held_keys_.clear();
    std::stable_sort(held.begin(), held.end(), [](const HeldInsert& a, const HeldInsert& b) {
        // Brings rows that can share a statement next to one another, and within such a run puts
        // the keys in ascending order.
        return std::tie(a.spec->table, a.columns, a.key) < std::tie(b.spec->table, b.columns, b.key);
    });
    for (std::size_t first = 0; first < held.size();) {
        const HeldInsert& head = held[first];
        const std::size_t width = head.values.size();
        // A row of 10 values allows 3000 rows by the value limit, so the 512 rule applies; a row
        // of 100 values allows 300. The key column is among the values, so the width is at least
        // 1, and the outer max keeps a very wide row from giving 0.
        const std::size_t full = std::max<std::size_t>(1, std::min(held_insert_limit, rows_per_insert_limit / width));
        std::size_t last = first + 1;
        // Ends the run at a full statement or where the table or column list changes. 512 held
        // rows of 100 values go out as 300 and then 212.
        while (last < held.size() && last - first < full && held[last].spec == head.spec &&
               held[last].columns == head.columns) {
            ++last;
        }
        const auto insert_sql = [&] {
            std::string marks = "(";
            for (std::size_t i = 0; i < width; ++i) marks += i == 0 ? "?" : ",?";
            marks += ')';
            std::string sql = fmt::format("INSERT INTO {}({}) VALUES", quote_identifier(head.spec->table), head.columns);
            for (std::size_t row = first; row < last; ++row) {
                if (row != first) sql += ',';
                sql += marks;
            }
            return sql;
        };
        const auto bind_and_run = [&](Statement& statement) {
            // Counts on across the rows, as the placeholders of the whole statement are numbered
            // in one sequence.
            int index = 0;
            for (std::size_t row = first; row < last; ++row) {
                for (const Json& value : held[row].values) bind_json_value(statement, ++index, value);
            }
            statement.run();
        };
        sync_db(sync_code::db_write, [&] {
            // A shorter run has a row count of its own, so its statement is prepared for this one
            // use.
            if (last - first < full) {
                Statement statement = connection_.prepare(insert_sql());
                bind_and_run(statement);
                return;
            }
            // A full statement's text follows from its table and columns alone.
            const std::string name = std::string(head.spec->table) + '(' + head.columns;
            auto kept = full_inserts_.find(name);
            if (kept == full_inserts_.end()) kept = full_inserts_.emplace(name, connection_.prepare(insert_sql())).first;
            // SQLite refuses to bind values to a statement that was stepped and not reset.
            kept->second.reset();
            bind_and_run(kept->second);
        });
        first = last;
    }
}

// The final flush: waiting rows are written in arrival order without asking for their parents
// again, so a parent still absent is left to the database's own constraints.
void LocalRowWriter::flush_links() {
    auto rows = std::move(waiting_rows_);
    // Emptied before the loop, as a moved-from vector has no promised content.
    waiting_rows_.clear();
    for (const auto& waiting : rows) {
        write(*waiting.spec, parse_sync_row(waiting.text));
        if (waiting.written) waiting.written();
    }
    write_held_and_links();
}

// The flush between batches: rows whose parents have come are written, the others wait on. If B
// arrived before its child A and both waited, B goes in first and A then finds it. A child that
// arrived ahead of its parent waits for the next call.
void LocalRowWriter::flush_ready() {
    // In arrival order, so a child that waited for a row waiting itself follows it in.
    auto rows = std::move(waiting_rows_);
    waiting_rows_.clear();
    for (auto& waiting : rows) {
        const Json row = parse_sync_row(waiting.text);
        if (!parents_present(*waiting.spec, row)) {
            waiting_rows_.push_back(std::move(waiting));
            continue;
        }
        write(*waiting.spec, row);
        if (waiting.written) waiting.written();
    }
    // Runs even when rows are still waiting: their links are not queued yet, because write, which
    // queues them, has not been called for them.
    write_held_and_links();
}

void LocalRowWriter::write_held_and_links() {
    // Inserts come before links: a link to a work that is still held would find no row in works
    // and be dropped silently.
    flush_inserts();
    auto pending = std::move(deferred_);
    deferred_.clear();
    for (const auto& links : pending) links();
    present_parents_.clear();  // a commit may follow: other writers may delete rows after it
}

const LocalRowWriter::TableInfo& LocalRowWriter::table_info(const SyncTableSpec& spec) {
    if (const auto it = tables_.find(spec.table); it != tables_.end()) return it->second;
    TableInfo info;
    info.table = quote_identifier(spec.table);
    info.key_column = quote_identifier(spec.key_column);
    info.exists_sql = fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {}=?1)", info.table, info.key_column);
    sync_db(sync_code::db_read, [&] {
        Statement columns = connection_.prepare(fmt::format("PRAGMA table_info({})", info.table));
        while (columns.step()) {
            std::string name = columns.get_text(1);
            // The key is left out because an update must not assign it; insert_new adds it itself.
            // Local columns are left out so that a synced row cannot touch them.
            if (name == spec.key_column || spec.is_local_column(name)) continue;
            std::string quoted = quote_identifier(name);
            info.writable.emplace(std::move(name), std::move(quoted));
        }
    });
    return tables_.emplace(std::string(spec.table), std::move(info)).first->second;
}

// Chooses between three routes: a row with a clinical work link, an expert row with its project
// list, and any other row. The first two are taken just when the row carries the pseudo column, so
// a row without it leaves the existing links alone.
void LocalRowWriter::write(const SyncTableSpec& spec, const Json& row) {
    const auto kind = entity_kind_for_table(spec.table);
    if (kind && row.is_object() && row.contains("clinical_work_id")) {
        // The pseudo column is named so that write_plain skips it; the table has no place for it.
        write_plain(spec, row, "clinical_work_id");
        const auto entity_id = row.contains("id") ? json_int64(row.at("id")) : std::nullopt;
        if (!entity_id) throw_sync(sync_code::row_key, "事项编号无效");
        const Json& wanted_value = row.at("clinical_work_id");
        std::optional<std::int64_t> wanted;
        if (!wanted_value.is_null()) {
            // A JSON null asks for no link, while a value that is not an integer is an error and
            // not read as none.
            wanted = json_int64(wanted_value);
            if (!wanted) throw_sync(sync_code::reference_invalid, "临床研究关联格式无效");
        }
        write_links([this, kind = std::string(*kind), entity_id = *entity_id, wanted] {
            const auto relation =
                sync_db(sync_code::db_read, [&] { return get_project_relation(connection_, kind, entity_id); });
            // No relation row counts as equal to no wanted link, so nothing is inserted just to
            // store a null. Equal values write nothing either.
            const bool matches = relation ? relation->clinical_work_id == wanted : !wanted;
            if (matches) return;
            sync_db(sync_code::db_write, [&] {
                // updated_at always moves forward on a change: if it stands at 100 and the clock
                // also says 100, or less, it becomes 101.
                connection_.execute(
                    "INSERT INTO project_relations(entity_kind,entity_id,clinical_work_id,created_at,updated_at) "
                    "VALUES(?1,?2,?3,strftime('%s','now'),strftime('%s','now')) ON CONFLICT(entity_kind,entity_id) DO "
                    "UPDATE SET clinical_work_id=excluded.clinical_work_id,updated_at=MAX(project_relations.updated_at+1,"
                    "excluded.updated_at)",
                    kind, entity_id, wanted);
            });
        });
        return;
    }
    if (facts_of(spec).pseudo_column == PseudoColumn::linked_projects_json && row.is_object() &&
        row.contains("linked_projects_json")) {
        const Json& text = row.at("linked_projects_json");
        std::vector<std::int64_t> work_ids;
        // The list is parsed in full before the row is written, so a malformed one leaves the
        // table untouched. Parser errors and the checks here end in the same reference_invalid.
        try {
            if (!text.is_string()) throw JsonReadError("not a string");
            const Json ids = parse_outside_json(text.get_ref<const std::string&>());
            if (!ids.is_array()) throw JsonReadError("not an array");
            for (const Json& id : ids) {
                const auto value = json_int64(id);
                if (!value) throw JsonReadError("not an integer");
                work_ids.push_back(*value);
            }
        } catch (const JsonReadError&) {
            throw_sync(sync_code::reference_invalid, "专家项目关联格式无效");
        }
        write_plain(spec, row, "linked_projects_json");
        const auto expert_id = row.contains("id") ? json_int64(row.at("id")) : std::nullopt;
        if (!expert_id) throw_sync(sync_code::row_key, "专家编号无效");
        write_links([this, expert_id = *expert_id, work_ids] {
            sync_db(sync_code::db_write, [&] {
                // The list replaces the whole set, so [] removes the expert's links. Inserting
                // through SELECT skips works this device lacks: [4,9] without a work 9 leaves the
                // link to 4.
                connection_.execute("DELETE FROM kol_projects WHERE expert_id=?1", expert_id);
                for (const auto work_id : work_ids) {
                    connection_.execute(
                        "INSERT OR IGNORE INTO kol_projects(expert_id,work_id) SELECT ?1,id FROM works WHERE id=?2",
                        expert_id, work_id);
                }
            });
        });
        return;
    }
    write_plain(spec, row);
}

// Checks the row's shape, key and values before touching the database, then updates or inserts
// depending on whether the key exists. A member with a bad value thus stops the row before any
// part of it is written.
void LocalRowWriter::write_plain(const SyncTableSpec& spec, const Json& row, std::string_view pseudo_column) {
    if (!row.is_object()) throw_sync(sync_code::row_invalid, sync_text::row_not_object);
    const auto key = row.find(spec.key_column);
    if (key == row.end()) throw_sync(sync_code::row_key, sync_text::key_missing);
    check_sql_value(*key);
    const TableInfo& info = table_info(spec);
    Members members = writable_members(info, row, pseudo_column);
    // A held row with this key is not in the table yet; without the flush it would look new and be
    // inserted twice.
    if (is_held(spec.table, *key)) flush_inserts();
    const bool exists = sync_db(sync_code::db_read, [&] {
        Statement statement = connection_.prepare(info.exists_sql);
        bind_json_value(statement, 1, *key);
        return statement.step() && statement.get_bool(0);
    });
    sync_db(sync_code::db_write, [&] {
        if (exists) {
            update_changed(info, members, *key);
        } else {
            insert_new(spec, info, members, *key);
        }
    });
}

namespace {

bool by_column_name(const std::pair<const std::string*, const Json*>& a,
                    const std::pair<const std::string*, const Json*>& b) {
    return *a.first < *b.first;
}

}  // namespace

// A peer's row never reaches a device-local column, a column this schema lacks, or rowid;
// a member whose name could be no column at all is refused. Sorted by quoted name.
LocalRowWriter::Members LocalRowWriter::writable_members(const TableInfo& info, const Json& row,
                                                         std::string_view pseudo_column) {
    // Holds pointers into info and row, not copies, so both must outlive the list.
    Members members;
    members.reserve(row.size());
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (it.key() == pseudo_column) continue;
        const auto column = info.writable.find(it.key());
        if (column == info.writable.end()) {
            // Called just for its check: an unknown column with a well-formed name is dropped, a
            // malformed name throws.
            static_cast<void>(quote_identifier(it.key()));
            continue;
        }
        check_sql_value(*it);
        members.emplace_back(&column->second, &*it);
    }
    // The fixed order gives rows with the same columns the same SQL text, which flush_inserts
    // relies on to group rows and to find its kept statements.
    std::sort(members.begin(), members.end(), by_column_name);
    return members;
}

// Only a row some value of which differs is written, so update triggers fire for changes alone.
void LocalRowWriter::update_changed(const TableInfo& info, const Members& members, const Json& key) {
    // A row of nothing but its key has no column to set, and an empty SET list would not be valid
    // SQL.
    if (members.empty()) return;
    std::string assignments, changed;
    for (const auto& [name, _] : members) {
        if (!assignments.empty()) {
            assignments += ',';
            changed += " OR ";
        }
        assignments += *name;
        assignments += "=?";
        changed += *name;
        // IS NOT also compares NULLs: a change from NULL to a value counts, where <> would give
        // NULL and skip the row.
        changed += " IS NOT ?";
    }
    Statement statement = connection_.prepare(
        fmt::format("UPDATE {} SET {} WHERE {}=? AND ({})", info.table, assignments, info.key_column, changed));
    int index = 0;
    // The values are bound twice, around the key, in the order of the placeholders: two columns
    // take 1 and 2 for SET, 3 for the key, 4 and 5 for the comparison.
    for (const auto& [_, value] : members) bind_json_value(statement, ++index, *value);
    bind_json_value(statement, ++index, key);
    for (const auto& [_, value] : members) bind_json_value(statement, ++index, *value);
    statement.run();
}

// A new row of a full-text indexed table waits among the held inserts when links are deferred.
void LocalRowWriter::insert_new(const SyncTableSpec& spec, const TableInfo& info, Members& members, const Json& key) {
    // The key is missing from the writable columns, so it joins here, and the list is sorted again
    // to keep the column order fixed.
    members.emplace_back(&info.key_column, &key);
    std::sort(members.begin(), members.end(), by_column_name);
    std::string names, marks;
    for (const auto& [name, _] : members) {
        if (!names.empty()) {
            names += ',';
            marks += ',';
        }
        names += *name;
        marks += '?';
    }
    // Holding also needs an integer key, since the flush sorts by it; other rows are inserted at
    // once.
    if (defer_links_ && feeds_text_index(spec.table) && key.is_number_integer()) {
        HeldInsert held{&spec, std::move(names), {}, key.get<std::int64_t>()};
        held.values.reserve(members.size());
        // Copied, because the members point into the caller's row, which may be gone by the flush.
        // The spec is kept as a pointer and has to stay alive until then.
        for (const auto& [_, value] : members) held.values.push_back(*value);
        held_inserts_.push_back(std::move(held));
        // The key's text has the form row_key_text gives, so is_held finds it. It is read from the
        // queue because held was moved from.
        held_keys_.insert(sync_row_id(spec.table, std::to_string(held_inserts_.back().key)));
        if (held_inserts_.size() >= held_insert_limit) flush_inserts();
        return;
    }
    Statement statement =
        connection_.prepare(fmt::format("INSERT INTO {}({}) VALUES({})", info.table, names, marks));
    int index = 0;
    for (const auto& [_, value] : members) bind_json_value(statement, ++index, *value);
    statement.run();
}

}  // namespace qalo
