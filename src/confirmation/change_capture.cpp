/*
 * Records which rows one open transaction changes, using temporary triggers on a fixed list of
 * tables. Constructing ChangeCapture installs a trigger per table and operation that writes the
 * row's key, old state and new state into _qalo_capture. drain() then folds these records to one
 * change per key and sets the first old state against the row as it stands at the end. Triggers
 * and final read build their JSON with the same expression, so equal values compare equal. The
 * remaining functions turn changes into text and address or bind rows by their captured key.
 */
#include "confirmation/change_capture.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/coded_error.hpp"
#include "util/json_reader.hpp"
#include "util/json_text.hpp"

namespace qalo {
namespace {

// Names go unquoted into the trigger SQL, so each must be a plain identifier. Each table also
// needs a declared primary key: without one the captured key would be an empty object that
// identifies no row.
constexpr std::string_view tables[] = {
    "works",         "tasks",         "waiting_items",   "calendar_events",         "inbox_items",
    "resume_points", "work_workspace_links",              "work_file_refs",          "project_relations",
    "kol_drafts",    "kol_insights",  "kol_projects",    "classification_memories", "ai_proposals",
    "ai_proposal_outcomes",           "review_decisions"};

// The ChangeCapture constructor picks its expressions by index into this list, so the order must
// match the rows of its `values` array.
constexpr std::string_view operations[] = {"INSERT", "UPDATE", "DELETE"};

std::string text_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Changed rows are captured before the statement changes them (UPDATE, DELETE), so
// schema triggers that write the same row again (the works revision bump) can only
// come later; inserted rows exist only after the statement.
std::string_view trigger_time(std::string_view operation) { return operation == "INSERT" ? "AFTER" : "BEFORE"; }

Json parse_captured(std::string_view text) {
    try {
        return read_outside_json(text, {.repeated_keys = RepeatedKeys::refuse}).take_root();
    } catch (const JsonReadError&) {
        throw Refusal("confirmation.receipt_unreadable", "撤销凭据解析失败");
    }
}

// Trigger names must match those the constructor creates. The triggers sit on the main tables, so
// dropping only _qalo_capture would leave them behind to fail at the next write.
std::string drop_statements() {
    std::string sql;
    for (std::string_view table : tables) {
        for (std::string_view op : operations) sql += fmt::format("DROP TRIGGER _qalo_{}_{};", table, op);
    }
    return sql + "DROP TABLE _qalo_capture;";
}

}  // namespace

std::span<const std::string_view> captured_tables() { return tables; }

std::vector<CapturedColumn> captured_table_columns(Connection& connection, std::string_view table) {
    if (std::find(std::begin(tables), std::end(tables), table) == std::end(tables)) {
        throw Refusal("confirmation.receipt_entity_invalid", "撤销记录的实体类型无效");
    }
    std::vector<CapturedColumn> columns;
    // Column 1 of table_info is the name. Column 5 is the position within the primary key, counted
    // from 1, and 0 for other columns, so the test accepts every part of a composite key.
    Statement info = connection.query(fmt::format("PRAGMA table_info({})", quote_sql_identifier(table)));
    while (info.step()) columns.push_back({info.get_text(1), info.get_int(5) > 0});
    return columns;
}

// Embedded quotes are doubled: a"b becomes "a""b".
std::string quote_sql_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string capture_row_json_expr(std::span<const CapturedColumn> columns, std::string_view prefix, RowColumns which) {
    std::string out = "json_object(";
    bool first = true;
    for (const CapturedColumn& column : columns) {
        if (which == RowColumns::key && !column.key) continue;
        // For a column id and prefix NEW. the value is NEW."id". In the real branch, json() embeds
        // the printf text as a number instead of a string, and the ! flag lifts SQLite's 16-digit
        // limit and keeps a decimal point, so 2.0 does not turn into the integer 2.
        const std::string value = fmt::format("{}{}", prefix, quote_sql_identifier(column.name));
        if (!first) out += ',';
        first = false;
        // json_object alone writes reals with 15 digits, which does not round-trip.
        out += fmt::format("{},CASE typeof({}) WHEN 'real' THEN json(printf('%!.17g',{})) ELSE {} END",
                           text_literal(column.name), value, value, value);
    }
    return out + ")";
}

void bind_json_to_sql_value(Statement& statement, int index, const Json& value) {
    if (value.is_null()) {
        statement.bind(index, nullptr);
    } else if (value.is_boolean()) {
        // SQLite has no boolean type, so true and false are stored as 1 and 0.
        statement.bind(index, static_cast<std::int64_t>(value.get<bool>() ? 1 : 0));
    } else if (value.is_number_unsigned()) {
        // Unsigned must be tested before integer, because is_number_integer() is true for unsigned
        // values too. SQLite integers are signed 64-bit: 9223372036854775807 still binds as an
        // integer, while 9223372036854775808 binds as a double and may lose digits.
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            statement.bind(index, static_cast<double>(number));
        } else {
            statement.bind(index, static_cast<std::int64_t>(number));
        }
    } else if (value.is_number_integer()) {
        statement.bind(index, value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        statement.bind(index, value.get<double>());
    } else if (value.is_string()) {
        statement.bind(index, value.get_ref<const std::string&>());
    } else {
        // Arrays and objects are bound as their JSON text.
        statement.bind(index, value.dump());
    }
}

std::string changes_to_json_text(const std::vector<Change>& changes) {
    try {
        std::string out = "[";
        for (const Change& change : changes) {
            // A length above 1 means an entry already follows the opening bracket.
            if (out.size() > 1) out += ',';
            out += fmt::format(R"({{"table":{},"key":{},"before":{},"after":{}}})", Json(change.table).dump(),
                               canonical_json_text(change.key), canonical_json_text(change.before),
                               canonical_json_text(change.after));
        }
        return out + "]";
    } catch (const nlohmann::json::exception&) {
        throw Refusal("confirmation.receipt_write_failed", "撤销凭据写入失败");
    }
}

Statement prepare_by_key(Connection& connection, std::string_view head, const Json& key) {
    std::vector<std::string> names;
    for (auto it = key.begin(); it != key.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    std::string where;
    // Placeholders and bound values follow the same sorted names: {"b":2,"a":1} gives "a"=? AND
    // "b"=? with 1 bound first. Binding starts at index 1, so `head` must hold no placeholders of
    // its own. A null key value matches no row, since = is never true for NULL.
    for (const std::string& name : names) where += (where.empty() ? "" : " AND ") + quote_sql_identifier(name) + "=?";
    Statement statement = connection.prepare(fmt::format("{} WHERE {}", head, where));
    for (std::size_t i = 0; i < names.size(); ++i) bind_json_to_sql_value(statement, static_cast<int>(i + 1), key.at(names[i]));
    return statement;
}

Json read_current_row(Connection& connection, std::string_view table, std::span<const CapturedColumn> columns,
                      const Json& key, RowReading reading) {
    Statement row = prepare_by_key(connection,
                                   fmt::format("SELECT {} FROM {}", capture_row_json_expr(columns, "", RowColumns::all),
                                               quote_sql_identifier(table)),
                                   key);
    if (!row.step()) return nullptr;
    try {
        return read_outside_json(row.get_text_view(0), {.repeated_keys = RepeatedKeys::refuse}).take_root();
    } catch (const JsonReadError&) {
        if (reading == RowReading::after_change) throw Refusal("confirmation.final_state_unreadable", "撤销最终状态解析失败");
        throw Refusal("confirmation.current_row_unreadable", "当前记录解析失败");
    }
}

ChangeCapture::ChangeCapture(Connection& connection) : connection_(connection) {
    std::string sql =
        "CREATE TEMP TABLE _qalo_capture(seq INTEGER PRIMARY KEY,table_name TEXT,key_json TEXT,before_json "
        "TEXT,after_json TEXT);";
    for (std::string_view table : tables) {
        const auto columns = captured_table_columns(connection, table);
        const std::string key_new = capture_row_json_expr(columns, "NEW.", RowColumns::key);
        const std::string key_old = capture_row_json_expr(columns, "OLD.", RowColumns::key);
        const std::string all_new = capture_row_json_expr(columns, "NEW.", RowColumns::all);
        const std::string all_old = capture_row_json_expr(columns, "OLD.", RowColumns::all);
        // SQL expressions for key, before and after, one row per operation. UPDATE uses the NEW
        // key, which names the same row as long as statements leave primary key values alone.
        const std::string values[][3] = {
            {key_new, "NULL", all_new}, {key_new, all_old, all_new}, {key_old, all_old, "NULL"}};
        for (std::size_t op = 0; op < 3; ++op) {
            // For works and UPDATE this yields _qalo_works_UPDATE BEFORE UPDATE ON main.works.
            sql += fmt::format(
                "CREATE TEMP TRIGGER _qalo_{0}_{1} {2} {1} ON main.{0} BEGIN INSERT INTO "
                "_qalo_capture(table_name,key_json,before_json,after_json) VALUES ('{0}',{3},{4},{5}); END;",
                table, operations[op], trigger_time(operations[op]), values[op][0], values[op][1], values[op][2]);
        }
    }
    // If the batch throws, the destructor does not run for the half-built object; whatever was
    // created goes with the caller's rollback.
    connection.execute_batch(sql);
    installed_ = true;
}

ChangeCapture::~ChangeCapture() {
    // After drain() there is nothing left to drop. Without an open transaction the objects are
    // already gone, because they were created inside it and its rollback removed them.
    if (!installed_ || !connection_.in_transaction()) return;
    try {
        drop_objects();
    } catch (...) {
        // The caller's rollback removes them all the same.
    }
}

void ChangeCapture::drop_objects() {
    // Cleared first, so a drop that fails inside drain() is not tried again by the destructor.
    installed_ = false;
    connection_.execute_batch(drop_statements());
}

std::vector<Change> ChangeCapture::drain() {
    std::vector<Change> merged;
    {
        // The inner block ends this statement before drop_objects() runs, as SQLite refuses to
        // drop a table that a pending SELECT still reads.
        Statement rows = connection_.query("SELECT table_name,key_json,before_json,after_json FROM _qalo_capture ORDER BY seq");
        while (rows.step()) {
            std::string table = rows.get_text(0);
            Json key = parse_captured(rows.get_text_view(1));
            Json before = rows.is_null(2) ? Json(nullptr) : parse_captured(rows.get_text_view(2));
            // Parsed only to refuse an unreadable record; the value is discarded because the final
            // state is read from the table below.
            if (!rows.is_null(3)) parse_captured(rows.get_text_view(3));
            // Only the first record of a key counts, as its before state is the one from the
            // start. An insert followed by an update keeps before as null.
            const bool seen = std::any_of(merged.begin(), merged.end(), [&](const Change& change) {
                return change.table == table && json_equal_strict(change.key, key);
            });
            if (!seen) merged.push_back({std::move(table), std::move(key), std::move(before), nullptr});
        }
    }
    std::vector<Change> changes;
    for (Change& change : merged) {
        const auto columns = captured_table_columns(connection_, change.table);
        if (!change.key.is_object()) throw Refusal("confirmation.receipt_key_missing", "撤销凭据缺少主键");
        // The live row is read instead of the last captured state, which was taken before an
        // UPDATE ran and misses what schema triggers wrote afterwards.
        change.after = read_current_row(connection_, change.table, columns, change.key, RowReading::after_change);
        // Rows that end as they began are left out, such as one inserted and then deleted, where
        // both states are null.
        if (!json_equal_strict(change.before, change.after)) changes.push_back(std::move(change));
    }
    drop_objects();
    return changes;
}

}  // namespace qalo
