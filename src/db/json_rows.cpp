/*
 * Turns the rows of SQLite queries into JSON, either as Json objects or as text written straight
 * from the columns. prepare_rows compiles and binds a statement and sorts its column names once;
 * query_json_rows, visit_json_rows and CanonicalCursor then step it and read each row through that
 * sorted order. The rows handed to visitors point at the live statement, so their members must be
 * read before the next step. json_array_of_rows instead takes a statement its caller has prepared
 * and writes the members in the order given.
 */
#include "db/json_rows.hpp"

#include <algorithm>

#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Owns a statement that bypasses the connection's cache.
struct FreshStatement {
    sqlite3_stmt* stmt = nullptr;
    ~FreshStatement() { sqlite3_finalize(stmt); }
};

// Reads the connection's latest error, so it must run before another SQLite call on that
// connection replaces it.
[[noreturn]] void fail(Connection& connection) { throw DbError::sqlite(sqlite3_errmsg(connection.handle()), sqlite3_extended_errcode(connection.handle())); }

void check(Connection& connection, int rc) {
    if (rc != SQLITE_OK) fail(connection);
}

void bind_param(Connection& connection, sqlite3_stmt* stmt, int index, const SqlParam& param) {
    struct Binder {
        sqlite3_stmt* stmt;
        int index;
        int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
        int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
        int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
        int operator()(bool v) const { return sqlite3_bind_int64(stmt, index, v ? 1 : 0); }
        int operator()(const std::string& v) const {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the parameters need not outlive the
            // binding. An empty string still has a non-null data pointer and so binds as empty
            // text, not NULL.
            return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    };
    check(connection, std::visit(Binder{stmt, index}, param));
}

Json column_value(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER: return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
        case SQLITE_FLOAT: {
            const double value = sqlite3_column_double(stmt, column);
            return std::isfinite(value) ? Json(value) : Json(nullptr);
        }
        case SQLITE_TEXT: {
            // The text is fetched before its length, because sqlite3_column_text may convert the
            // value and sqlite3_column_bytes must then count the converted form. The length also
            // keeps text with embedded zero bytes whole.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            const std::string_view bytes(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
            return Json(is_valid_utf8(bytes) ? std::string(bytes) : to_valid_utf8(bytes));
        }
        default: return Json(nullptr);
    }
}

// A statement prepared afresh and bound, with its columns by name in ascending byte
// order (a later duplicate wins).
struct PreparedRows {
    FreshStatement statement;
    std::vector<std::pair<std::string, int>> order;
};

void prepare_rows(Connection& connection, std::string_view sql, const std::vector<SqlParam>& params,
                  PreparedRows& prepared) {
    // A reference into the owner, so the statement is finalized by prepared even when a later
    // check here throws.
    sqlite3_stmt*& stmt = prepared.statement.stmt;
    const char* tail = nullptr;
    check(connection, sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail));
    // SQL made only of white space or comments prepares without an error and yields no statement.
    if (stmt == nullptr) throw DbError::sqlite("empty statement", SQLITE_MISUSE);
    // Only white space and comments may follow the first statement.
    if (tail != nullptr && tail < sql.data() + sql.size()) {
        sqlite3_stmt* rest = nullptr;
        // Preparing the tail lets SQLite decide what counts as a comment: "SELECT 1; -- x" leaves
        // rest null and passes, while "SELECT 1; SELECT 2" yields a second statement, which is
        // finalized before the throw.
        const int rc = sqlite3_prepare_v2(connection.handle(), tail, static_cast<int>(sql.data() + sql.size() - tail),
                                          &rest, nullptr);
        sqlite3_finalize(rest);
        if (rc != SQLITE_OK) fail(connection);
        if (rest != nullptr) throw DbError::sqlite("Multiple statements provided", SQLITE_MISUSE);
    }
    // The count is the highest parameter index, so SQL using ?1 twice needs one value, and SQL
    // using only ?3 needs three.
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<int>(params.size()) != expected) {
        throw DbError::sqlite(
            fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), expected),
            SQLITE_RANGE);
    }
    for (int i = 0; i < expected; ++i) bind_param(connection, stmt, i + 1, params[static_cast<std::size_t>(i)]);

    const int columns = sqlite3_column_count(stmt);
    std::map<std::string, int> by_name;
    for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        // The map both sorts the names and drops duplicates: for SELECT 1 AS b, 2 AS a, 3 AS b it
        // ends as a at column 1 and b at column 2.
        by_name[name != nullptr ? name : ""] = c;
    }
    prepared.order.assign(by_name.begin(), by_name.end());
}

bool step_row(Connection& connection, sqlite3_stmt* stmt) {
    const int rc = connection.step_raw(stmt);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) fail(connection);
    return true;
}

// The value as column_value holds it, written as its dump would write it.
void append_column_text(JsonTextBuffer& out, sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER: {
            const fmt::format_int digits(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
            out.append(digits.data(), digits.size());
            return;
        }
        case SQLITE_FLOAT: {
            // Goes through Json so that the digits match what dumping the object would give, and a
            // non-finite real comes out as null.
            const std::string text = column_value(stmt, column).dump();
            out.append(text.data(), text.size());
            return;
        }
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            const std::string_view bytes(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
            if (is_valid_utf8(bytes)) {
                append_json_string(out, bytes);
            } else {
                append_json_string(out, to_valid_utf8(bytes));
            }
            return;
        }
        default: out.append("null"); return;
    }
}

}  // namespace

std::vector<Json> query_json_rows(Connection& connection, std::string_view sql, const std::vector<SqlParam>& params) {
    PreparedRows prepared;
    prepare_rows(connection, sql, params, prepared);
    std::vector<Json> rows;
    rows.reserve(4);
    while (step_row(connection, prepared.statement.stmt)) {
        rows.push_back(JsonRow(prepared.statement.stmt, &prepared.order).object());
    }
    return rows;
}

Json JsonRow::member(std::string_view name) const {
    const auto& order = *static_cast<const std::vector<std::pair<std::string, int>>*>(order_);
    // The binary search relies on the ascending order built by prepare_rows. A missing name and a
    // NULL column both answer null.
    const auto found = std::lower_bound(order.begin(), order.end(), name,
                                        [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (found == order.end() || found->first != name) return Json(nullptr);
    return column_value(static_cast<sqlite3_stmt*>(statement_), found->second);
}

Json JsonRow::object() const {
    const auto& order = *static_cast<const std::vector<std::pair<std::string, int>>*>(order_);
    Json row = Json::object();
    for (const auto& [name, column] : order) row.emplace(name, column_value(static_cast<sqlite3_stmt*>(statement_), column));
    return row;
}

void visit_json_rows(Connection& connection, std::string_view sql, const std::vector<SqlParam>& params,
                     const std::function<void(const JsonRow&)>& visit) {
    PreparedRows prepared;
    prepare_rows(connection, sql, params, prepared);
    while (step_row(connection, prepared.statement.stmt)) visit(JsonRow(prepared.statement.stmt, &prepared.order));
}

Json CanonicalRow::member(std::string_view name) const { return JsonRow(statement_, order_).member(name); }

struct CanonicalCursor::State {
    Connection& connection;
    PreparedRows prepared;
    JsonTextBuffer text;
    bool ended = false;
};

CanonicalCursor::CanonicalCursor(Connection& connection, std::string_view sql, const std::vector<SqlParam>& params)
    : state_(std::make_unique<State>(State{connection, {}, {}})) {
    // Runs only once State has its final place: FreshStatement is copied with its pointer, so a
    // statement prepared in the temporary above would be finalized along with it.
    prepare_rows(connection, sql, params, state_->prepared);
}

// Defaulted here because unique_ptr needs the complete State to destroy it. A moved-from cursor
// has no state, so next() must not be called on it.
CanonicalCursor::CanonicalCursor(CanonicalCursor&&) noexcept = default;
CanonicalCursor& CanonicalCursor::operator=(CanonicalCursor&&) noexcept = default;
CanonicalCursor::~CanonicalCursor() = default;

std::optional<CanonicalRow> CanonicalCursor::next() {
    State& state = *state_;
    sqlite3_stmt* stmt = state.prepared.statement.stmt;
    // ended is tested first because stepping a finished SQLite statement again may run the query
    // anew from its first row.
    if (state.ended || !step_row(state.connection, stmt)) {
        state.ended = true;
        return std::nullopt;
    }
    JsonTextBuffer& text = state.text;
    const auto& order = state.prepared.order;
    // The buffer is reused, which is why the text of the previous row ends here. Columns a = 1 and
    // b = NULL become {"a":1,"b":null}.
    text.clear();
    text += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i != 0) text += ',';
        append_json_string(text, order[i].first);
        text += ':';
        append_column_text(text, stmt, order[i].second);
    }
    text += '}';
    return CanonicalRow(std::string_view(text.data(), text.size()), stmt, &order);
}

void visit_canonical_rows(Connection& connection, std::string_view sql, const std::vector<SqlParam>& params,
                          const std::function<void(const CanonicalRow&)>& visit) {
    CanonicalCursor rows(connection, sql, params);
    while (const auto row = rows.next()) visit(*row);
}

bool same_json_value(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // With equal sizes, finding each key of a in b proves the key sets are the same, so b
        // needs no pass of its own.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_json_value(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        // Elements are compared by position, so [1,2] and [2,1] differ, but the recursion still
        // ignores key order in objects inside them.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_json_value(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

Json with_sorted_keys(const Json& object) {
    // Pointers are sorted rather than the values, so each value is copied once, into out. Only
    // this level is sorted; nested objects are copied as they stand.
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, value] : members) out[key] = *value;
    return out;
}

JsonText json_array_of_rows(Statement& statement, std::span<const JsonColumn> members) {
    JsonWriter w(64 * 1024);
    w.begin_array();
    while (statement.step()) {
        w.begin_object();
        for (const JsonColumn& m : members) {
            w.key(m.key);
            const bool null = (m.as == ColumnAs::optional_integer || m.as == ColumnAs::optional_text) &&
                              statement.is_null(m.column);
            if (null) {
                w.null();
                continue;
            }
            switch (m.as) {
                // The optional kinds can share the plain cases because their NULLs have already
                // been written above.
                case ColumnAs::integer:
                case ColumnAs::optional_integer: w.number(statement.get_int(m.column)); break;
                case ColumnAs::text:
                case ColumnAs::optional_text: w.string(statement.get_text_view(m.column)); break;
                case ColumnAs::flag: w.boolean(statement.get_int(m.column) != 0); break;
            }
        }
        w.end_object();
    }
    w.end_array();
    return w.take();
}

}  // namespace qalo
