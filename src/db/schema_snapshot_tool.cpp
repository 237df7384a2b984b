// Build step: replays the migration scripts on an empty database and writes one script
// that creates the same schema and rows at once, for new database files. Its first line
// is "-- version N", the last migration it holds.
//
// usage: qalo_schema_snapshot <out.sql> <migration.sql>...
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Database {
    sqlite3* db = nullptr;
    Database() {
        if (sqlite3_open(":memory:", &db) != SQLITE_OK) throw std::runtime_error("cannot open a memory database");
    }
    ~Database() { sqlite3_close(db); }

    void run(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error != nullptr ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }

    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string quoted_name(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

long version_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return std::stol(path.substr(slash == std::string::npos ? 0 : slash + 1));
}

// The replay runs twice, at two made-up clocks; a value that follows the clock is the
// scripts' "now" and one that differs otherwise their random hex, and each is written as
// the expression that makes it again at creation.
constexpr sqlite3_int64 clock_a = 1000000000, clock_b = 2000000000;
sqlite3_int64 fake_clock = clock_a;

int current_time(sqlite3_vfs*, sqlite3_int64* julian_ms) {
    *julian_ms = fake_clock * 1000 + 210866760000000LL;
    return SQLITE_OK;
}

void install_fake_clock() {
    static sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
    vfs.zName = "qalo-fake-clock";
    vfs.xCurrentTimeInt64 = current_time;
    sqlite3_vfs_register(&vfs, 1);
}

bool lower_hex(const std::string& quoted) {
    if (quoted.size() < 4 || quoted.front() != '\'' || quoted.back() != '\'' || quoted.size() % 2 != 0) return false;
    return quoted.find_first_not_of("0123456789abcdef", 1) == quoted.size() - 1;
}

std::string value_expression(const std::string& a, const std::string& b) {
    if (a == b) return a;
    if (a == std::to_string(clock_a) && b == std::to_string(clock_b)) return "strftime('%s','now')";
    if (lower_hex(a) && lower_hex(b) && a.size() == b.size()) {
        return "lower(hex(randomblob(" + std::to_string((a.size() - 2) / 2) + ")))";
    }
    throw std::runtime_error("a seed value that is neither fixed, the time nor random hex: " + a + " / " + b);
}

// The rows a table holds after the replay, as INSERT statements.
void write_rows(Database& a, Database& b, const std::string& table, std::ostream& out) {
    std::string columns;
    for (const auto& column : a.rows("SELECT name FROM pragma_table_info(" + quoted_name(table) + ")")) {
        columns += (columns.empty() ? "quote(" : ",quote(") + quoted_name(column[0]) + ")";
    }
    const std::string select = "SELECT " + columns + " FROM " + quoted_name(table) + " ORDER BY rowid";
    const auto rows_a = a.rows(select), rows_b = b.rows(select);
    if (rows_a.size() != rows_b.size()) throw std::runtime_error("seed rows differ between replays in " + table);
    for (std::size_t r = 0; r < rows_a.size(); ++r) {
        out << "INSERT INTO " << quoted_name(table) << " VALUES(";
        for (std::size_t c = 0; c < rows_a[r].size(); ++c) out << (c ? "," : "") << value_expression(rows_a[r][c], rows_b[r][c]);
        out << ");\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: qalo_schema_snapshot <out.sql> <migration.sql>...\n";
        return 2;
    }
    try {
        install_fake_clock();
        Database db, again;
        for (Database* replay : {&db, &again}) {
            fake_clock = replay == &db ? clock_a : clock_b;
            for (int i = 2; i < argc; ++i) replay->run("BEGIN;" + read_file(argv[i]) + "\nCOMMIT;");
        }

        // FTS5 keeps its shadow tables itself: creating the virtual table makes them again.
        std::set<std::string> shadow;
        for (const auto& v : db.rows("SELECT name FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%'")) {
            for (const char* suffix : {"_data", "_idx", "_content", "_docsize", "_config"}) shadow.insert(v[0] + suffix);
        }
        std::ostringstream tables, rows, rest;
        for (const auto& object : db.rows("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND "
                                          "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid")) {
            const std::string& type = object[0];
            const std::string& name = object[1];
            if (shadow.contains(name)) continue;
            (type == "table" ? tables : rest) << object[2] << ";\n";
            if (type == "table" && object[2].rfind("CREATE VIRTUAL TABLE", 0) != 0) write_rows(db, again, name, rows);
        }
        // AUTOINCREMENT counters the scripts moved (a table filled and emptied again).
        if (!db.rows("SELECT 1 FROM sqlite_master WHERE name='sqlite_sequence'").empty()) {
            write_rows(db, again, "sqlite_sequence", rows);
        }
        // Rows before indexes and triggers, as the scripts wrote their seed rows into
        // bare tables; a trigger therefore does not fire a second time for them.
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out << "-- version " << version_of(argv[argc - 1]) << "\n" << tables.str() << rows.str() << rest.str();
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "[schema] " << e.what() << "\n";
        return 1;
    }
    return 0;
}
