#include "db/json_rows.hpp"

#include <algorithm>

#include <sqlite3.h>

#include <cmath>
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

[[noreturn]] void fail(Connection& connection) { throw DbError::sqlite(sqlite3_errmsg(connection.handle())); }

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
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            const std::string_view bytes(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
            return Json(is_valid_utf8(bytes) ? std::string(bytes) : to_valid_utf8(bytes));
        }
        default: return Json(nullptr);
    }
}

}  // namespace

std::vector<Json> query_json_rows(Connection& connection, std::string_view sql, const std::vector<SqlParam>& params) {
    FreshStatement statement;
    const char* tail = nullptr;
    check(connection, sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                                         &statement.stmt, &tail));
    if (statement.stmt == nullptr) throw DbError::sqlite("empty statement");
    // Only white space and comments may follow the first statement.
    if (tail != nullptr && tail < sql.data() + sql.size()) {
        sqlite3_stmt* rest = nullptr;
        const int rc = sqlite3_prepare_v2(connection.handle(), tail, static_cast<int>(sql.data() + sql.size() - tail),
                                          &rest, nullptr);
        sqlite3_finalize(rest);
        if (rc != SQLITE_OK) fail(connection);
        if (rest != nullptr) throw DbError::sqlite("Multiple statements provided");
    }
    const int expected = sqlite3_bind_parameter_count(statement.stmt);
    if (static_cast<int>(params.size()) != expected) {
        throw DbError::sqlite(
            fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), expected));
    }
    for (int i = 0; i < expected; ++i) bind_param(connection, statement.stmt, i + 1, params[static_cast<std::size_t>(i)]);

    const int columns = sqlite3_column_count(statement.stmt);
    std::vector<std::pair<std::string, int>> order;  // sorted names; a later duplicate wins
    {
        std::map<std::string, int> by_name;
        for (int c = 0; c < columns; ++c) {
            const char* name = sqlite3_column_name(statement.stmt, c);
            by_name[name != nullptr ? name : ""] = c;
        }
        order.assign(by_name.begin(), by_name.end());
    }

    std::vector<Json> rows;
    rows.reserve(4);
    for (;;) {
        const int rc = sqlite3_step(statement.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail(connection);
        Json row = Json::object();
        for (const auto& [name, column] : order) row.emplace(name, column_value(statement.stmt, column));
        rows.push_back(std::move(row));
    }
    return rows;
}

bool same_json_value(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_json_value(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_json_value(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

Json with_sorted_keys(const Json& object) {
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
