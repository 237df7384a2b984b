#include "qa/index_counts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "db/connection.hpp"
#include "db/connection_pool.hpp"
#include "util/substring_search.hpp"

namespace qalo {
namespace {

Connection open_for_counting(const std::filesystem::path& path) {
    Connection connection = Connection::open_raw(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    connection.set_busy_timeout_ms(5000);
    return connection;
}

// Read-only connections kept between questions, one for each worker but this one.
ConnectionPool& counting_connections() {
    static ConnectionPool connections(7, open_for_counting);
    return connections;
}

// The file of the connection's main database; none for one in memory or a temporary one.
std::optional<std::filesystem::path> database_file(Connection& connection) {
    const char* name = sqlite3_db_filename(connection.handle(), "main");
    if (name == nullptr || *name == '\0') return std::nullopt;
    return std::filesystem::path(name);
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
        const bool apart = !connection_.in_transaction() && database_file(connection_);
        workers_ = apart ? std::clamp(std::thread::hardware_concurrency(), 1u, 8u) : 1;
    }
    return *workers_;
}

void IndexCounts::count_ahead(const std::vector<std::string>& matches) {
    std::vector<std::string> fresh;
    for (const std::string& match : matches) {
        if (!counted_.contains(match) && std::find(fresh.begin(), fresh.end(), match) == fresh.end()) {
            fresh.push_back(match);
        }
    }
    const std::size_t at_once = std::min(fresh.size(), workers());
    if (at_once < 2) return;
    const std::filesystem::path path = *database_file(connection_);
    std::vector<std::optional<std::int64_t>> counts(fresh.size());
    std::atomic<std::size_t> next = 0;
    const auto count_on = [&](Connection& connection) {
        for (std::size_t i = next++; i < fresh.size(); i = next++) {
            counts[i] = index_rows_up_to(connection, index_, fresh[i], cap_);
        }
    };
    // This connection counts too; each other worker on a connection of its own.
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < at_once; ++w) {
        threads.emplace_back([&] {
            try {
                Connection own = counting_connections().take(path);
                count_on(own);
                sqlite3_db_release_memory(own.handle());  // its cache holds lists read once
                counting_connections().give_back(path, std::move(own));
            } catch (const std::exception&) {
                // What it left is counted when asked; the connection is not kept.
            }
        });
    }
    try {
        count_on(connection_);
    } catch (...) {
        next = fresh.size();
        for (std::thread& thread : threads) thread.join();
        throw;
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (counts[i]) counted_[fresh[i]] = *counts[i];
    }
}

}  // namespace qalo
