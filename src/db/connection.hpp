#pragma once
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qalo {

class Connection;
struct BusyWait;

struct Blob {
    std::string bytes;
};

// A prepared statement borrowed from its connection's cache; it goes back to the
// cache (reset, bindings cleared) when destroyed. Bound values are copied.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const Blob& value);
    // A text bound without a copy: it must stay as it is until the statement is reset.
    Statement& bind_unowned(int index, std::string_view value);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }

    template <typename... Args>
    Statement& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances; true when a row is available.
    bool step();
    // Runs to completion; returns the number of rows changed.
    int run();
    // Ready to be bound and run again, for a statement kept across many uses.
    void reset();

    bool is_null(int column) const;
    std::int64_t get_int(int column) const;
    double get_double(int column) const;
    std::string get_text(int column) const;
    // The text of the column without a copy, valid until the next step; empty for NULL.
    std::string_view get_text_view(int column) const;
    std::string get_blob(int column) const;
    std::optional<std::int64_t> get_opt_int(int column) const;
    std::optional<std::string> get_opt_text(int column) const;
    bool get_bool(int column) const { return get_int(column) != 0; }
    int column_count() const;
    std::string column_name(int column) const;

private:
    friend class Connection;
    Statement(Connection* owner, std::string sql, sqlite3_stmt* stmt);

    Connection* owner_;
    std::string sql_;
    sqlite3_stmt* stmt_;
};

// One open SQLite connection, used by one thread at a time. Valid from
// construction; closing happens in the destructor.
class Connection {
public:
    // Above the statements one command runs: a search alone takes about thirty, and a
    // cache smaller than its cycle prepares every one of them again.
    static constexpr std::size_t statement_cache_size = 64;

    // Opens without configuring; `open_database` is the normal entry point.
    static Connection open_raw(const std::filesystem::path& path, int flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Executes one or more statements as a batch, without parameters.
    void execute_batch(std::string_view sql);
    // Prepares (or takes from the cache) one statement.
    Statement prepare(std::string_view sql);

    template <typename... Args>
    int execute(std::string_view sql, const Args&... args) {
        Statement statement = prepare(sql);
        statement.bind_all(args...);
        return statement.run();
    }

    template <typename... Args>
    Statement query(std::string_view sql, const Args&... args) {
        Statement statement = prepare(sql);
        statement.bind_all(args...);
        return statement;
    }

    // First column of the first row, if any.
    template <typename... Args>
    std::optional<std::int64_t> query_int(std::string_view sql, const Args&... args) {
        Statement statement = query(sql, args...);
        if (!statement.step() || statement.is_null(0)) return std::nullopt;
        return statement.get_int(0);
    }
    template <typename... Args>
    std::optional<std::string> query_text(std::string_view sql, const Args&... args) {
        Statement statement = query(sql, args...);
        if (!statement.step() || statement.is_null(0)) return std::nullopt;
        return statement.get_text(0);
    }

    // Every row of the query, each read by `from_row(statement)`.
    template <typename FromRow, typename... Args>
    auto query_rows(FromRow from_row, std::string_view sql, const Args&... args);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    bool in_transaction() const;
    // The main database's file; none for one in memory or a temporary one.
    std::optional<std::filesystem::path> main_file() const;
    // A locked database is retried for up to this long, as SQLite's own busy timeout
    // does, except that a pass giving way (give_way_to_waiting_writers) wakes it at once.
    void set_busy_timeout_ms(int milliseconds);
    // sqlite3_step for a statement this class does not own.
    int step_raw(sqlite3_stmt* stmt);
    sqlite3* handle() const noexcept { return db_; }

    [[noreturn]] void throw_error() const;

private:
    friend class Statement;
    explicit Connection(sqlite3* db);
    void give_back(std::string sql, sqlite3_stmt* stmt) noexcept;
    void close() noexcept;
    // Called after every SQLite call that may have waited on a lock.
    void end_busy_wait() noexcept;

    struct CachedStatement {
        std::string sql;
        sqlite3_stmt* stmt;
    };
    sqlite3* db_ = nullptr;
    std::list<CachedStatement> cache_;  // most recently returned first
    std::unique_ptr<BusyWait> busy_;
};

// Between two write transactions of a long pass on `connection`: every other connection
// of the process that waits for a lock at this moment gets it first. Returns at once
// when none waits, or when `connection` is inside a transaction. SQLite's busy handler
// only polls, up to 100 ms apart, so a pass that begins again straight after its commit
// would otherwise keep the lock for its whole run.
void give_way_to_waiting_writers(const Connection& connection);

// The remaining rows of a statement, each read by `from_row(statement)`.
template <typename FromRow>
auto collect_rows(Statement& statement, FromRow from_row) {
    std::vector<std::decay_t<decltype(from_row(statement))>> rows;
    while (statement.step()) rows.push_back(from_row(statement));
    return rows;
}

template <typename FromRow, typename... Args>
auto Connection::query_rows(FromRow from_row, std::string_view sql, const Args&... args) {
    Statement statement = query(sql, args...);
    return collect_rows(statement, from_row);
}

// A larger page cache for one operation that reads the same pages many times; the
// connection's own size comes back after it, and the extra pages are freed.
class ScopedPageCache {
public:
    ScopedPageCache(Connection& connection, std::int64_t kib);
    ScopedPageCache(const ScopedPageCache&) = delete;
    ScopedPageCache& operator=(const ScopedPageCache&) = delete;
    ~ScopedPageCache();

private:
    Connection& connection_;
    std::int64_t previous_;
};

// While it lives, commits on `connection` do not wait for the disk (synchronous NORMAL):
// each stays whole and the database consistent, but a crash of the machine may take the
// latest back. Inside a transaction it leaves the setting alone (SQLite refuses the change
// there); make_durable() is called outside one.
class RelaxedSync {
public:
    explicit RelaxedSync(Connection& connection);
    RelaxedSync(const RelaxedSync&) = delete;
    RelaxedSync& operator=(const RelaxedSync&) = delete;
    ~RelaxedSync();
    // Syncs the log once, which makes every commit so far durable, and commits sync as before.
    void make_durable();

private:
    void restore();
    Connection& connection_;
    std::int64_t previous_;
};

// Guard of a write transaction: rolls back when it goes out of scope uncommitted.
class WriteTransaction {
public:
    explicit WriteTransaction(Connection& connection, std::string_view begin_sql);
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction();

    void commit();

private:
    Connection* connection_;
    bool done_ = false;
};

WriteTransaction begin_immediate(Connection& connection);
void commit_transaction(WriteTransaction& transaction);

// Guard of a read transaction: every read while it lives sees one state of the database.
// Inside a transaction already open it adds nothing. It commits no writes of its own:
// going out of scope ends the snapshot, rolling back when COMMIT fails.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Connection& connection);
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    ~ReadSnapshot();

    // Ends the snapshot now, for a caller that reports a failing COMMIT. Throws DbError.
    void end();

private:
    Connection* opened_ = nullptr;  // set when this guard began the transaction
};

// Joins the caller's transaction, or opens a BEGIN IMMEDIATE one when there is none;
// commit() ends only a transaction it opened, so writers compose inside larger ones.
class JoinOrBeginTransaction {
public:
    explicit JoinOrBeginTransaction(Connection& connection);
    void commit();

private:
    std::optional<WriteTransaction> own_;
};


// Opens and configures a connection, brings the schema to the newest migration and
// installs the sync capture triggers. Throws DbError.
Connection open_database(const std::filesystem::path& path);

}  // namespace qalo
