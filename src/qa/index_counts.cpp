#include "qa/index_counts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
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

// Read-only connections kept between questions, one for each list a question reads.
ConnectionPool& counting_connections() {
    static ConnectionPool connections(12, open_for_counting);
    return connections;
}

struct PairCount {
    ListPair pair;
    std::int64_t rows = 0;
    bool settled = false;
};

// One list, read in rowid order by a statement of its own, a window of rowids at a time.
struct ListRead {
    std::string match;
    bool needed = true;
    bool ended = false;                // read to its end
    std::uint64_t arrived = std::numeric_limits<std::uint64_t>::max();  // the window it has a row past
    std::optional<std::int64_t> next;  // that row; none when it has ended
    std::int64_t read = 0;
    std::vector<std::uint64_t> window;  // a bit for each rowid of the window
};

constexpr std::int64_t first_window = 4096;
constexpr std::int64_t widest_window = std::int64_t{1} << 23;

// Reads lists side by side, each by one statement on a connection of its own that waits
// in each row past the window until every list has reached the window's end; between
// two windows (each wider than the one before) the question's thread counts each pair's
// rows in the window. A pair is settled at the cap, or when a side has no rows left; a
// list no open pair needs is read no further.
class PairWalk {
public:
    PairWalk(Connection& connection, std::string_view index, const std::vector<std::string>& lists,
             std::vector<PairCount> pairs, std::int64_t cap)
        : connection_(connection), index_(index), pairs_(std::move(pairs)), cap_(cap), lists_(lists.size()) {
        for (std::size_t i = 0; i < lists.size(); ++i) lists_[i].match = lists[i];
        last_ = connection.query_int(fmt::format("SELECT rowid FROM {} ORDER BY rowid DESC LIMIT 1", index));
    }

    std::size_t lists() const { return lists_.size(); }

    // Reads list `i` on `connection` until its end or until the walk needs it no more.
    void read(std::size_t i, Connection& connection);

    // Counts window after window as the lists reach their ends, until every pair is
    // settled or a read failed.
    void settle_all() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            arrived_.wait(lock, [&] { return failed_ || all_arrived(); });
            if (!failed_) guarded([&] { settle(); });
            if (failed_) done_ = true;
            window_.notify_all();
        }
    }

    // A list that cannot be read: the walk ends.
    void fail() {
        std::lock_guard lock(mutex_);
        failed_ = true;
        arrived_.notify_one();
    }

    // The pairs counted; none when a read failed.
    std::vector<PairCount> counted() const { return failed_ ? std::vector<PairCount>{} : pairs_; }

    // A row of list `i`, marked when in the window; false when the list is read no further.
    bool mark(std::size_t i, std::int64_t rowid) {
        ListRead& list = lists_[i];
        if (rowid >= lo_ && rowid <= hi_) {  // the window stays until every list has waited
            const std::uint64_t bit = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(lo_);
            list.window[bit / 64] |= std::uint64_t{1} << (bit % 64);
            ++list.read;
            return true;
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            list.next = rowid;
            list.arrived = windows_;
            arrived_.notify_one();
            window_.wait(lock, [&] { return done_ || windows_ != list.arrived; });
            if (done_ || !list.needed) return false;
            if (rowid >= lo_ && rowid <= hi_) break;
        }
        lock.unlock();
        return mark(i, rowid);
    }

private:
    template <typename Do>
    void guarded(const Do& what) noexcept {
        try {
            what();
        } catch (...) {
            failed_ = true;
        }
    }

    void end(std::size_t i) {
        std::lock_guard lock(mutex_);
        lists_[i].ended = true;
        lists_[i].next.reset();
        arrived_.notify_one();
    }

    bool all_arrived() const {
        return std::all_of(lists_.begin(), lists_.end(), [&](const ListRead& list) {
            return !list.needed || list.ended || list.arrived == windows_;
        });
    }

    void settle() {
        if (first_row_) count_window();
        for (PairCount& count : pairs_) {
            if (!count.settled && uneven(count.pair)) leave_to_index(count);
        }
        next_window();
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
            if ((side >> i & 1) && !lists_[i].ended) return false;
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
            if ((side >> i & 1) && !lists_[i].ended) rows += static_cast<double>(lists_[i].read) * left / done;
        }
        return rows;
    }

    // One side has far fewer rows left than the other: the index steps through the
    // other's lists by them, where reading on would read the longer lists whole.
    bool uneven(const ListPair& pair) const {
        if (!first_row_ || !last_ || *last_ <= hi_) return false;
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
        const std::int64_t end = std::max(last_.value_or(lo_), lo_);  // past it only rows written since
        const std::uint64_t rest = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(lo_);
        hi_ = rest < static_cast<std::uint64_t>(span_) ? end : lo_ + span_ - 1;
        span_ = std::min(span_ * 2, widest_window);
        for (ListRead& list : lists_) {
            if (list.needed) list.window.assign(words(), 0);
        }
        ++windows_;
    }

    Connection& connection_;
    std::string index_;
    std::vector<PairCount> pairs_;
    std::int64_t cap_;
    std::vector<ListRead> lists_;
    std::optional<std::int64_t> last_;       // the index's highest rowid
    std::optional<std::int64_t> first_row_;  // the first window's first rowid
    std::int64_t lo_ = 1, hi_ = 0, span_ = first_window;  // no window before the first rows
    std::uint64_t windows_ = 0;
    bool done_ = false;
    bool failed_ = false;
    std::mutex mutex_;
    std::condition_variable arrived_, window_;
    std::vector<std::uint64_t> first_, second_;
};

// Where a list's rows go as SQL reads them.
struct ListMarks {
    PairWalk* walk = nullptr;
    std::size_t list = 0;
};
constexpr const char* list_marks_type = "qalo_list_marks";

void mark_row(sqlite3_context* context, int, sqlite3_value** values) {
    const auto* marks = static_cast<ListMarks*>(sqlite3_value_pointer(values[1], list_marks_type));
    if (marks == nullptr || !marks->walk->mark(marks->list, sqlite3_value_int64(values[0]))) {
        sqlite3_result_error(context, "read no further", -1);
    }
}

void marked(sqlite3_context* context) { sqlite3_result_null(context); }

// Marking rows in SQL itself reads a list at about the pace of counting it.
void add_row_marking(Connection& connection) {
    const int rc = sqlite3_create_function_v2(connection.handle(), "qalo_mark_row", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                              nullptr, nullptr, mark_row, marked, nullptr);
    if (rc != SQLITE_OK) connection.throw_error();
}

void PairWalk::read(std::size_t i, Connection& connection) {
    ListMarks marks{this, i};
    const std::string text = fmt::format("SELECT qalo_mark_row(rowid, ?2) FROM {0} WHERE {0} MATCH ?1", index_);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(connection.handle(), text.c_str(), -1, 0, &statement, nullptr) != SQLITE_OK) {
        return fail();
    }
    sqlite3_bind_text(statement, 1, lists_[i].match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_pointer(statement, 2, &marks, list_marks_type, nullptr);
    const int rc = connection.step_raw(statement);
    sqlite3_finalize(statement);
    bool stopped = false;
    {
        std::lock_guard lock(mutex_);
        stopped = done_ || !lists_[i].needed;
    }
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        end(i);
    } else if (!stopped) {
        fail();
    }
}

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
        const bool apart = !connection_.in_transaction() && connection_.main_file();
        workers_ = apart ? usable_cores() : 1;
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
    if (fresh.empty() || lists.empty() || lists.size() > max_lists) return;
    const std::filesystem::path path = *connection_.main_file();
    PairWalk walk(connection_, index_, lists, std::move(fresh), cap_);
    const auto read_list = [&](std::size_t i) {
        std::optional<Connection> own;
        try {
            own.emplace(counting_connections().take(path));
        } catch (const std::exception&) {
            return walk.fail();
        }
        walk.read(i, *own);
        sqlite3_db_release_memory(own->handle());  // its cache holds a list read once
        counting_connections().give_back(path, std::move(*own));
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < walk.lists(); ++i) {
        try {
            threads.emplace_back(read_list, i);
        } catch (const std::system_error&) {
            walk.fail();
            break;
        }
    }
    walk.settle_all();
    for (std::thread& thread : threads) thread.join();
    for (const PairCount& count : walk.counted()) {
        if (count.settled) counted_[count.pair.match] = count.rows;
    }
}

}  // namespace qalo
