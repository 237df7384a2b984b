#pragma once
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

#include "db/connection.hpp"

namespace qalo {

// Connections to one database file kept open between uses: the first statement on a new
// one reads the whole schema again, which costs more than a small question. At most
// `max_idle` wait; given another file, the pool lets those of the last one go.
class ConnectionPool {
public:
    using Opener = Connection (*)(const std::filesystem::path&);

    ConnectionPool(std::size_t max_idle, Opener open) : max_idle_(max_idle), open_(open) {}

    // One kept for this file, else a new one (which may throw).
    Connection take(const std::filesystem::path& path);
    void give_back(const std::filesystem::path& path, Connection connection);

private:
    std::size_t max_idle_;
    Opener open_;
    std::mutex mutex_;
    std::filesystem::path path_;
    std::vector<Connection> idle_;
};

}  // namespace qalo
