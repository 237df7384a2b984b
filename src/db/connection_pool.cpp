/*
 * Keeps idle connections under a mutex: take moves one out, and give_back stores it or drops it
 * when full.
 */
#include "db/connection_pool.hpp"

namespace qalo {

Connection ConnectionPool::take(const std::filesystem::path& path) {
    {
        std::lock_guard lock(mutex_);
        if (path == path_ && !idle_.empty()) {
            Connection connection = std::move(idle_.back());
            idle_.pop_back();
            return connection;
        }
    }
    // Opened after the lock is released, so other callers need not wait for it.
    return open_(path);
}

void ConnectionPool::give_back(const std::filesystem::path& path, Connection connection) {
    std::lock_guard lock(mutex_);
    if (path != path_) {
        idle_.clear();
        path_ = path;
    }
    if (idle_.size() < max_idle_) idle_.push_back(std::move(connection));
}

}  // namespace qalo
