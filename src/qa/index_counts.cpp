#include "qa/index_counts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/connection_pool.hpp"
#include "util/cores.hpp"
#include "util/substring_search.hpp"

namespace qalo {
namespace {

void add_row_marking(Connection& connection);

Connection open_for_counting(const std::filesystem::path& path) {
    Connection connection = Connection::open_raw(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    connection.set_busy_timeout_ms(5000);
    add_row_marking(connection);
    return connection;
}

// Read-only connections kept between questions, one for each worker.
ConnectionPool& counting_connections() {
    static ConnectionPool connections(8, open_for_counting);
    return connections;
}

// The file of the connection's main database; none for one in memory or a temporary one.
std::optional<std::filesystem::path> database_file(Connection& connection) {
    const char* name = sqlite3_db_filename(connection.handle(), "main");
    if (name == nullptr || *name == '\0') return std::nullopt;
    return std::filesystem::path(name);
}

// The rows of one list in a window of rowids, a bit for each rowid from `lo`.
struct MarkedRows {
    std::int64_t lo = 0;
    std::span<std::uint64_t> words;
    std::int64_t count = 0;

    // False for a row outside the window.
    bool mark(std::int64_t rowid) {
        const std::uint64_t bit = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(lo);
        if (bit / 64 >= words.size()) return false;
        words[bit / 64] |= std::uint64_t{1} << (bit % 64);
        ++count;
        return true;
    }
};
constexpr const char* marked_rows_type = "qalo_marked_rows";

void mark_row(sqlite3_context* context, int, sqlite3_value** values) {
    auto* marked = static_cast<MarkedRows*>(sqlite3_value_pointer(values[1], marked_rows_type));
    if (marked == nullptr || !marked->mark(sqlite3_value_int64(values[0]))) {
        sqlite3_result_error(context, "a row outside its window", -1);
    }
}

void marked(sqlite3_context* context) { sqlite3_result_null(context); }

// Marking rows in SQL itself costs a third less than stepping through them.
void add_row_marking(Connection& connection) {
    const int rc = sqlite3_create_function_v2(connection.handle(), "qalo_mark_row", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                              nullptr, nullptr, mark_row, marked, nullptr);
    if (rc != SQLITE_OK) connection.throw_error();
}

// Reads a list's rows in a range on a counting connection.
class ListReader {
public:
    ListReader(Connection& connection, std::string_view index) : connection_(connection), index_(index) {}
    ListReader(const ListReader&) = delete;
    ListReader& operator=(const ListReader&) = delete;
    ~ListReader() { sqlite3_finalize(mark_); }

    // Marks each row from `from` to `to` in `rows`; returns how many.
    std::int64_t mark(const std::string& match, std::int64_t from, std::int64_t to, MarkedRows rows) {
        if (mark_ == nullptr) {
            const std::string text = fmt::format(
                "SELECT qalo_mark_row(rowid, ?4) FROM {0} WHERE {0} MATCH ?1 AND rowid BETWEEN ?2 AND ?3", index_);
            if (sqlite3_prepare_v3(connection_.handle(), text.c_str(), -1, 0, &mark_, nullptr) != SQLITE_OK) {
                connection_.throw_error();
            }
        }
        sqlite3_bind_text(mark_, 1, match.c_str(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(mark_, 2, from);
        sqlite3_bind_int64(mark_, 3, to);
        sqlite3_bind_pointer(mark_, 4, &rows, marked_rows_type, nullptr);
        const int rc = connection_.step_raw(mark_);
        sqlite3_reset(mark_);
        sqlite3_clear_bindings(mark_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) connection_.throw_error();
        return rows.count;
    }

    // The list's first row from `from` on; none when it has none.
    std::optional<std::int64_t> first_from(const std::string& match, std::int64_t from) {
        return connection_.query_int(
            fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 AND rowid >= ?2 LIMIT 1", index_), match, from);
    }

private:
    Connection& connection_;
    std::string index_;
    bool marks_;
    sqlite3_stmt* mark_ = nullptr;
};

// One list, read a window of rowids at a time.
struct ListRead {
    std::string match;
    bool needed = true;
    std::optional<std::int64_t> next;  // its first row past the windows read; none when none is left
    std::int64_t read = 0;
    std::vector<std::uint64_t> window;  // a bit for each rowid of the window
};

struct PairCount {
    ListPair pair;
    std::int64_t rows = 0;
    bool settled = false;
};

// A piece of a list's window to read, 64-rowid aligned so that no two pieces share a word;
// the last also finds the list's next row.
struct WindowPiece {
    std::size_t list = 0;
    std::int64_t from = 0, to = 0;
    bool last = false;
    std::int64_t rows = 0;
};

constexpr std::int64_t first_window = 4096;
constexpr std::int64_t small_window = std::int64_t{1} << 18;
constexpr std::int64_t widest_window = std::int64_t{1} << 23;

// Reads lists side by side, one window of rowids after another (each wider than the one
// before), and counts each pair's rows in every window: a pair is settled at the cap, or
// when a side has no rows left. Between windows one thread settles while the others
// wait; a list no open pair needs is read no further.
class PairWalk {
public:
    PairWalk(Connection& connection, std::string_view index, const std::vector<std::string>& lists,
             std::vector<PairCount> pairs, std::int64_t cap, std::size_t workers)
        : connection_(connection), index_(index), pairs_(std::move(pairs)), cap_(cap), workers_(workers),
          lists_(lists.size()) {
        last_ = connection.query_int(fmt::format("SELECT rowid FROM {} ORDER BY rowid DESC LIMIT 1", index));
        for (std::size_t i = 0; i < lists.size(); ++i) {
            lists_[i].match = lists[i];
            if (last_) pieces_.push_back({i, 0, 0, true});  // finds the first row
        }
        if (!last_) done_ = true;  // an empty index names no row
    }

    // Reads pieces on `reader` until the walk ends.
    template <typename Barrier>
    void work(ListReader& reader, Barrier& between) {
        while (!done_) {
            for (std::size_t i = taken_++; i < pieces_.size() && !failed_; i = taken_++) {
                guarded([&] { read(reader, pieces_[i]); });
            }
            between.arrive_and_wait();
        }
    }

    void fail() { failed_ = true; }

    // Between two windows: counts the one read, settles what it can and sets the next.
    void settle() noexcept {
        guarded([&] {
            if (failed_) return;
            for (const WindowPiece& piece : pieces_) lists_[piece.list].read += piece.rows;
            if (started_) count_window();
            started_ = true;
            for (PairCount& count : pairs_) {
                if (!count.settled && uneven(count.pair)) leave_to_index(count);
            }
            next_window();
        });
        if (failed_) done_ = true;
        taken_ = 0;
    }

    // The pairs counted; none when a read failed.
    std::vector<PairCount> counted() const { return failed_ ? std::vector<PairCount>{} : pairs_; }

private:
    template <typename Do>
    void guarded(const Do& what) noexcept {
        try {
            what();
        } catch (...) {
            failed_ = true;
        }
    }

    void read(ListReader& reader, WindowPiece& piece) {
        ListRead& list = lists_[piece.list];
        if (started_) piece.rows = reader.mark(list.match, piece.from, piece.to, {lo_, list.window, 0});
        if (!piece.last) return;
        if (!started_) {
            list.next = reader.first_from(list.match, std::numeric_limits<std::int64_t>::min());
        } else {
            list.next = hi_ < std::numeric_limits<std::int64_t>::max() ? reader.first_from(list.match, hi_ + 1)
                                                                       : std::nullopt;
        }
    }

    std::size_t words() const { return static_cast<std::size_t>((hi_ - lo_) / 64 + 1); }

    void union_of(std::uint32_t side, std::vector<std::uint64_t>& out) const {
        out.assign(words(), 0);
        for (std::size_t i = 0; i < lists_.size(); ++i) {
            if (!(side >> i & 1)) continue;
            for (std::size_t word = 0; word < out.size(); ++word) out[word] |= lists_[i].window[word];
        }
    }

    bool ended(std::uint32_t side) const {
        for (std::size_t i = 0; i < lists_.size(); ++i) {
            if ((side >> i & 1) && lists_[i].next) return false;
        }
        return true;
    }

    void count_window() {
        for (PairCount& count : pairs_) {
            if (count.settled) continue;
            union_of(count.pair.first, first_);
            union_of(count.pair.second, second_);
            for (std::size_t word = 0; word < first_.size(); ++word) {
                count.rows += std::popcount(first_[word] & second_[word]);
            }
            if (count.rows >= cap_ || ended(count.pair.first) || ended(count.pair.second)) {
                count.rows = std::min(count.rows, cap_);
                count.settled = true;
            }
        }
    }

    // The rows a side has left, judged by how densely its lists held the rowids read.
    double rows_left(std::uint32_t side) const {
        const double done = static_cast<double>(hi_) - static_cast<double>(*first_row_) + 1;
        const double left = static_cast<double>(*last_) - static_cast<double>(hi_);
        double rows = 0;
        for (std::size_t i = 0; i < lists_.size(); ++i) {
            if ((side >> i & 1) && lists_[i].next) rows += static_cast<double>(lists_[i].read) * left / done;
        }
        return rows;
    }

    // One side has far fewer rows left than the other: the index steps through the
    // other's lists by them, where reading on would read the longer lists whole.
    bool uneven(const ListPair& pair) const {
        if (!first_row_ || *last_ <= hi_) return false;
        const double seen = static_cast<double>(hi_) - static_cast<double>(*first_row_) + 1;
        if (seen * 64 < static_cast<double>(*last_) - static_cast<double>(*first_row_)) return false;
        const double first = rows_left(pair.first), second = rows_left(pair.second);
        const double fewer = std::min(first, second), more = std::max(first, second);
        return more > static_cast<double>(cap_) && more > fewer * IndexCounts::uneven_sides;
    }

    void leave_to_index(PairCount& count) {
        const std::int64_t rest = cap_ - count.rows;
        const std::string text =
            fmt::format("SELECT COUNT(*) FROM (SELECT rowid FROM {0} WHERE {0} MATCH ?1 AND rowid > ?2 LIMIT ?3)", index_);
        count.rows += connection_.query_int(text, count.pair.match, hi_, rest).value_or(rest);
        count.settled = true;
    }

    void next_window() {
        pieces_.clear();
        for (ListRead& list : lists_) list.needed = false;
        for (const PairCount& count : pairs_) {
            for (std::size_t i = 0; i < lists_.size() && !count.settled; ++i) {
                if ((count.pair.first | count.pair.second) >> i & 1) lists_[i].needed = true;
            }
        }
        std::optional<std::int64_t> lo;
        for (const ListRead& list : lists_) {
            if (list.needed && list.next) lo = std::min(lo.value_or(*list.next), *list.next);
        }
        if (!lo) {
            // No open pair, or only pairs with a side of no rows left: none more.
            for (PairCount& count : pairs_) count.settled = true;
            done_ = true;
            return;
        }
        if (!first_row_) first_row_ = lo;
        lo_ = *lo;
        const std::int64_t end = std::max(*last_, lo_);  // past it only rows written since the walk began
        const std::uint64_t rest = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(lo_);
        hi_ = rest < static_cast<std::uint64_t>(span_) ? end : lo_ + span_ - 1;
        span_ = std::min(span_ * 2, widest_window);
        plan_pieces();
    }

    // Enough pieces that every worker has about as much to read.
    void plan_pieces() {
        std::vector<std::size_t> read;
        for (std::size_t i = 0; i < lists_.size(); ++i) {
            if (!lists_[i].needed) continue;
            lists_[i].window.assign(words(), 0);
            if (lists_[i].next && *lists_[i].next <= hi_) read.push_back(i);
        }
        if (read.empty()) return;
        // A piece costs a seek: small windows are read a list to a worker.
        const std::size_t parts =
            hi_ - lo_ < small_window ? 1 : std::clamp<std::size_t>((4 * workers_ + read.size() - 1) / read.size(), 1, 8);
        const std::int64_t step = std::max<std::int64_t>((static_cast<std::int64_t>(words()) + parts - 1) / parts, 1) * 64;
        for (const std::size_t list : read) {
            for (std::int64_t from = lo_;; from += step) {
                const bool last = hi_ - from < step;
                pieces_.push_back({list, from, last ? hi_ : from + step - 1, last});
                if (last) break;
            }
        }
    }

    Connection& connection_;
    std::string index_;
    std::vector<PairCount> pairs_;
    std::int64_t cap_;
    std::size_t workers_;
    std::vector<ListRead> lists_;
    std::vector<WindowPiece> pieces_;  // of the window being read
    std::atomic<std::size_t> taken_ = 0;
    std::optional<std::int64_t> last_;       // the index's highest rowid
    std::optional<std::int64_t> first_row_;  // the first window's first rowid
    std::int64_t lo_ = 0, hi_ = 0, span_ = first_window;
    bool started_ = false;
    bool done_ = false;
    std::atomic<bool> failed_ = false;
    std::vector<std::uint64_t> first_, second_;
};

}  // namespace

IndexCounts::IndexCounts(Connection& connection, std::string_view index, std::int64_t cap)
    : connection_(connection), index_(index), cap_(cap) {}

std::int64_t IndexCounts::rows(const std::string& match) {
    if (const auto found = counted_.find(match); found != counted_.end()) return found->second;
    return counted_[match] = index_rows_up_to(connection_, index_, match, cap_);
}

std::size_t IndexCounts::workers() {
    if (!workers_) {
        // The others would not see what this connection's open transaction wrote.
        const bool apart = !connection_.in_transaction() && database_file(connection_);
        workers_ = apart ? std::clamp<std::size_t>(usable_cores(), 1, 8) : 1;
    }
    return *workers_;
}

void IndexCounts::count_pairs(const std::vector<std::string>& lists, const std::vector<ListPair>& pairs) {
    // One connection asks the index pair by pair, which reads faster than rows come out.
    if (workers() < 2) return;
    std::vector<PairCount> fresh;
    for (const ListPair& pair : pairs) {
        const bool known = counted_.contains(pair.match) ||
                           std::any_of(fresh.begin(), fresh.end(), [&](const PairCount& c) { return c.pair.match == pair.match; });
        if (!known && pair.first != 0 && pair.second != 0) fresh.push_back({pair});
    }
    if (fresh.empty() || lists.empty() || lists.size() > 32) return;
    const std::size_t at_once = workers();
    const std::filesystem::path path = *database_file(connection_);
    PairWalk walk(connection_, index_, lists, std::move(fresh), cap_, at_once);
    std::barrier between(static_cast<std::ptrdiff_t>(at_once), [&walk]() noexcept { walk.settle(); });
    // A worker that cannot read leaves the walk, its pairs counted when asked.
    const auto leave = [&] {
        walk.fail();
        between.arrive_and_drop();
    };
    const auto read_lists = [&] {
        std::optional<Connection> own;
        try {
            own.emplace(counting_connections().take(path));
        } catch (const std::exception&) {
            return leave();
        }
        {
            ListReader reader(*own, index_);
            walk.work(reader, between);
        }
        sqlite3_db_release_memory(own->handle());  // its cache holds lists read once
        counting_connections().give_back(path, std::move(*own));
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < at_once; ++w) {
        try {
            threads.emplace_back(read_lists);
        } catch (const std::system_error&) {
            leave();
        }
    }
    read_lists();
    for (std::thread& thread : threads) thread.join();
    for (const PairCount& count : walk.counted()) {
        if (count.settled) counted_[count.pair.match] = count.rows;
    }
}

}  // namespace qalo
