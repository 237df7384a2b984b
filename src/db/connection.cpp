#include "db/connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <system_error>
#include <vector>

#include "db/migrations.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"

namespace qalo {

// ---- waiting for a lock ----

using BusyClock = std::chrono::steady_clock;

struct BusyWait {
    std::chrono::milliseconds timeout{0};
    BusyClock::time_point since;
    std::uint64_t ticket = 0;  // 0 while not waiting
};

namespace {

// The connections of this process that wait for a lock: ticket (in order of arrival)
// to the time of its latest try.
struct Waiters {
    std::mutex mutex;
    std::condition_variable handed_over;  // wakes the waiters
    std::condition_variable left;         // wakes a pass that gives way
    std::map<std::uint64_t, BusyClock::time_point> tickets;
    std::atomic<std::size_t> count{0};
    std::uint64_t next_ticket = 1;
    std::uint64_t handovers = 0;
};

Waiters& waiters() {
    static Waiters w;
    return w;
}

// SQLite's own pauses between tries.
constexpr int kPauseMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// A waiter tries at least this often; a ticket not tried for longer belongs to a
// call that ended without telling (a statement run outside this class).
constexpr std::chrono::milliseconds kLiveTicket{250};
// How long a pass giving way waits at most for the writers it let in to take the lock.
constexpr std::chrono::seconds kGiveWayLimit{1};

void stop_waiting(BusyWait& wait) noexcept {
    Waiters& w = waiters();
    {
        const std::lock_guard lock(w.mutex);
        w.tickets.erase(wait.ticket);
        w.count.store(w.tickets.size(), std::memory_order_release);
    }
    wait.ticket = 0;
    w.left.notify_all();
}

int on_busy(void* arg, int tries) {
    BusyWait& wait = *static_cast<BusyWait*>(arg);
    const auto now = BusyClock::now();
    Waiters& w = waiters();
    std::unique_lock lock(w.mutex);
    if (tries == 0 || wait.ticket == 0) {
        w.tickets.erase(wait.ticket);
        wait.ticket = w.next_ticket++;
        wait.since = now;
    }
    w.tickets[wait.ticket] = now;
    w.count.store(w.tickets.size(), std::memory_order_release);
    const auto remaining = wait.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - wait.since);
    if (remaining <= std::chrono::milliseconds::zero()) {
        lock.unlock();
        stop_waiting(wait);
        return 0;
    }
    const std::chrono::milliseconds pause{kPauseMs[std::min<std::size_t>(tries, std::size(kPauseMs) - 1)]};
    const std::uint64_t seen = w.handovers;
    w.handed_over.wait_for(lock, std::min(pause, remaining), [&] { return w.handovers != seen; });
    return 1;
}

}  // namespace

void give_way_to_waiting_writers(const Connection& connection) {
    Waiters& w = waiters();
    if (w.count.load(std::memory_order_acquire) == 0 || connection.in_transaction()) return;
    std::unique_lock lock(w.mutex);
    const auto now = BusyClock::now();
    std::vector<std::uint64_t> waiting;
    for (const auto& [ticket, tried] : w.tickets) {
        if (now - tried < kLiveTicket) waiting.push_back(ticket);
    }
    if (waiting.empty()) return;
    ++w.handovers;
    w.handed_over.notify_all();
    // Until each has its lock (or gave up): one of them may have to wait for another.
    w.left.wait_for(lock, kGiveWayLimit, [&] {
        return std::none_of(waiting.begin(), waiting.end(), [&](std::uint64_t t) { return w.tickets.contains(t); });
    });
}

// ---- Statement ----

Statement::Statement(Connection* owner, std::string sql, sqlite3_stmt* stmt)
    : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), sql_(std::move(other.sql_)), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
}

Statement::~Statement() {
    if (stmt_ != nullptr) owner_->give_back(std::move(sql_), stmt_);
}

namespace {
void check_bind(Connection* owner, int rc) {
    if (rc != SQLITE_OK) owner->throw_error();
}
}  // namespace

Statement& Statement::bind(int index, std::nullptr_t) {
    check_bind(owner_, sqlite3_bind_null(stmt_, index));
    return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(owner_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, double value) {
    check_bind(owner_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
    check_bind(owner_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8));
    return *this;
}
Statement& Statement::bind_unowned(int index, std::string_view value) {
    check_bind(owner_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const Blob& value) {
    check_bind(owner_,
               sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

bool Statement::step() {
    const int rc = owner_->step_raw(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(stmt_);
    owner_->throw_error();
}

int Statement::run() {
    while (step()) {
    }
    return sqlite3_changes(owner_->handle());
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t Statement::get_int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::get_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::get_text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}
std::string_view Statement::get_text_view(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}
std::string Statement::get_blob(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    if (data == nullptr) return {};
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}
std::optional<std::int64_t> Statement::get_opt_int(int column) const {
    if (is_null(column)) return std::nullopt;
    return get_int(column);
}
std::optional<std::string> Statement::get_opt_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return get_text(column);
}
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name == nullptr ? std::string() : std::string(name);
}

// ---- Connection ----

namespace {

// Before SQLite's first use in the process: without its memory statistics every
// allocation of the library skips a global lock (nothing here reads the figures).
void configure_sqlite() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // refused when SQLite already started: harmless
        return true;
    }();
    (void)configured;
}

}  // namespace

Connection Connection::open_raw(const std::filesystem::path& path, int flags) {
    configure_sqlite();
    const std::string name = path.string();
    if (name.find('\0') != std::string::npos) {
        throw DbError::sqlite("path contains a NUL character", SQLITE_CANTOPEN);
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int result = db != nullptr ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw DbError::sqlite(std::move(message), result);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), busy_(std::make_unique<BusyWait>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)), busy_(std::move(other.busy_)) {
    other.db_ = nullptr;
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        busy_ = std::move(other.busy_);
        other.db_ = nullptr;
        other.cache_.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    end_busy_wait();
    for (auto& entry : cache_) sqlite3_finalize(entry.stmt);
    cache_.clear();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void Connection::throw_error() const { throw DbError::sqlite(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_)); }

void Connection::execute_batch(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    end_busy_wait();
    if (rc != SQLITE_OK) {
        std::string copy = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw DbError::sqlite(std::move(copy), rc);
    }
}

Statement Connection::prepare(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->sql == sql) {
            sqlite3_stmt* stmt = it->stmt;
            std::string text = std::move(it->sql);
            cache_.erase(it);
            return Statement(this, std::move(text), stmt);
        }
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    end_busy_wait();
    if (rc != SQLITE_OK) throw_error();
    if (stmt == nullptr) throw DbError::sqlite("empty statement", SQLITE_MISUSE);
    return Statement(this, std::string(sql), stmt);
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (db_ == nullptr) {
        sqlite3_finalize(stmt);
        return;
    }
    cache_.push_front(CachedStatement{std::move(sql), stmt});
    while (cache_.size() > statement_cache_size) {
        sqlite3_finalize(cache_.back().stmt);
        cache_.pop_back();
    }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::optional<std::filesystem::path> Connection::main_file() const {
    const char* name = sqlite3_db_filename(db_, "main");
    if (name == nullptr || *name == '\0') return std::nullopt;
    return std::filesystem::path(name);
}
void Connection::set_busy_timeout_ms(int milliseconds) {
    busy_->timeout = std::chrono::milliseconds(std::max(milliseconds, 0));
    if (sqlite3_busy_handler(db_, milliseconds > 0 ? on_busy : nullptr, busy_.get()) != SQLITE_OK) throw_error();
}

int Connection::step_raw(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    end_busy_wait();
    return rc;
}

void Connection::end_busy_wait() noexcept {
    if (busy_ && busy_->ticket != 0) stop_waiting(*busy_);
}

// ---- transactions ----

WriteTransaction::WriteTransaction(Connection& connection, std::string_view begin_sql)
    : connection_(&connection) {
    connection.execute_batch(begin_sql);
}

WriteTransaction::~WriteTransaction() {
    if (!done_ && connection_->in_transaction()) {
        sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void WriteTransaction::commit() {
    connection_->execute_batch("COMMIT");
    done_ = true;
}

WriteTransaction begin_immediate(Connection& connection) { return WriteTransaction(connection, "BEGIN IMMEDIATE"); }

void commit_transaction(WriteTransaction& transaction) { transaction.commit(); }

JoinOrBeginTransaction::JoinOrBeginTransaction(Connection& connection) {
    if (!connection.in_transaction()) own_.emplace(connection, "BEGIN IMMEDIATE");
}

void JoinOrBeginTransaction::commit() {
    if (own_) own_->commit();
}

ReadSnapshot::ReadSnapshot(Connection& connection) {
    if (connection.in_transaction()) return;
    connection.execute_batch("BEGIN DEFERRED");
    opened_ = &connection;
}

ReadSnapshot::~ReadSnapshot() {
    if (opened_ == nullptr || !opened_->in_transaction()) return;
    if (sqlite3_exec(opened_->handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(opened_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void ReadSnapshot::end() {
    if (opened_ == nullptr) return;
    if (opened_->in_transaction()) opened_->execute_batch("COMMIT");
    opened_ = nullptr;
}

// ---- opening ----

namespace {

constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(open_flags == 0x8046);

void configure(Connection& connection) {
    connection.execute_batch("PRAGMA foreign_keys = ON");
    // Statement journals in memory: once one outgrows its buffer SQLite keeps it as a file
    // until the transaction ends, and every later statement writes each page it touches
    // there: millions of writes in one large sync transaction.
    connection.execute_batch("PRAGMA temp_store = MEMORY");
    connection.set_busy_timeout_ms(5000);
}

// Pages of a new database. The sync tables hold rows of one to two kilobytes a hundred
// thousand at a time: pages four times SQLite's default take several rows each, and every
// commit, checkpoint and cache miss moves a quarter as many pages. An existing database
// keeps the size it was made with.
constexpr const char* new_database_page_size = "PRAGMA page_size = 16384";

// A plain file name that names nothing yet (not ":memory:", a URI or an existing entry).
bool names_new_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    if (name.empty() || name.starts_with(':') || name.starts_with("file:")) return false;
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

void remove_database_files(const std::filesystem::path& file) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((file.string() + suffix).c_str());
}

// A new database is built under a temporary name with no commit of its own reaching the
// disk (each would be a sync: the journal's first header, the log's, every migration's),
// then synced once and moved into place: a crash leaves no half-made file at the path,
// only the temporary one. False when the file system refuses a step; the caller then
// creates the file in place. Migration errors are thrown.
// What a build cut short by a crash left beside the file. A recent one may still be another
// opening's build in progress, so only those older than any build are taken.
void remove_abandoned_builds(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string prefix = "." + path.filename().string() + ".partial-";
    const auto before = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !it->is_regular_file(ec)) continue;
        const auto changed = std::filesystem::last_write_time(it->path(), ec);
        if (!ec && changed < before) ::unlink(it->path().c_str());
    }
}

bool build_new_database(const std::filesystem::path& path) {
    remove_abandoned_builds(path);
    const std::filesystem::path partial = partial_path_for(path);
    {
        const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
    }
    try {
        {
            Connection connection = Connection::open_raw(partial, open_flags);
            connection.execute_batch(new_database_page_size);
            connection.execute_batch("PRAGMA journal_mode = MEMORY");
            connection.execute_batch("PRAGMA synchronous = OFF");
            configure(connection);
            run_migrations(connection);
            connection.execute_batch("PRAGMA journal_mode = WAL");
        }
        const int fd = ::open(partial.c_str(), O_RDWR | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
        if (fd >= 0) ::close(fd);
        // Never over a file that appeared meanwhile (another opening made it first).
        if (!synced || ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            remove_database_files(partial);
            return false;
        }
    } catch (...) {
        remove_database_files(partial);
        throw;
    }
    remove_database_files(partial);  // the log and index files of the closed connection, if any
    sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    return true;
}

}  // namespace

Connection open_database(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) throw DbError::io(os_error_text(ec));
    }
    const bool new_file = names_new_file(path);
    if (new_file) build_new_database(path);
    Connection connection = Connection::open_raw(path, open_flags);
    // Made in place when the build beside it was refused; a file made meanwhile is kept as is.
    if (new_file) connection.execute_batch(new_database_page_size);
    // A file that is not a database fails here, on its first read.
    connection.execute_batch("PRAGMA journal_mode = WAL");
    configure(connection);
    run_migrations(connection);
    return connection;
}

RelaxedSync::RelaxedSync(Connection& connection) : connection_(connection), previous_(1) {
    if (connection.in_transaction()) return;  // the caller's commit syncs as it always does
    previous_ = connection.query_int("PRAGMA synchronous").value_or(2);
    if (previous_ > 1) connection_.execute_batch("PRAGMA synchronous = NORMAL");
}

void RelaxedSync::restore() {
    if (previous_ <= 1) return;  // already as relaxed (a new file built with no syncs)
    connection_.execute_batch("PRAGMA synchronous = " + std::to_string(previous_));
    previous_ = 1;
}

void RelaxedSync::make_durable() {
    if (previous_ <= 1) return;
    restore();
    // The log's frames are all this connection committed that a checkpoint has not yet
    // copied (and synced) into the database: one sync of the log covers them all.
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(connection_.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr) {
        return;  // no log open: nothing went through one
    }
    if (log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK) {
        throw DbError::sqlite("the write-ahead log could not be synced", SQLITE_IOERR_FSYNC);
    }
}

RelaxedSync::~RelaxedSync() {
    try {
        restore();
    } catch (const DbError&) {
    }
}

ScopedPageCache::ScopedPageCache(Connection& connection, std::int64_t kib)
    : connection_(connection), previous_(connection.query_int("PRAGMA cache_size").value_or(-2000)) {
    connection_.execute_batch("PRAGMA cache_size = " + std::to_string(-kib));
}

ScopedPageCache::~ScopedPageCache() {
    try {
        connection_.execute_batch("PRAGMA cache_size = " + std::to_string(previous_));
        connection_.execute_batch("PRAGMA shrink_memory");
    } catch (const std::exception&) {
        // A connection that cannot shrink keeps its pages until it closes.
    }
}

}  // namespace qalo
