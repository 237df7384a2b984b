#pragma once
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "db/connection.hpp"
#include "util/command_error.hpp"

namespace qalo {

// Thrown by `with_db` when no connection is installed; the closure did not run.
class DbNotInitialized : public std::runtime_error {
public:
    DbNotInitialized() : std::runtime_error("数据库未初始化") {}
};

// The process's one shared connection behind a lock. Closures run entirely under
// the lock and must never wait on the network or call back into it.
class SharedConnection {
public:
    template <typename F>
    auto with_db(F&& closure) -> std::invoke_result_t<F, Connection&> {
        std::lock_guard lock(mutex_);
        if (!connection_) throw DbNotInitialized();
        return std::forward<F>(closure)(*connection_);
    }

    // Installs a connection, closing the one installed before.
    void set_db(Connection connection) {
        std::lock_guard lock(mutex_);
        connection_.reset();
        connection_.emplace(std::move(connection));
    }

    std::optional<Connection> take_db() {
        std::lock_guard lock(mutex_);
        std::optional<Connection> out = std::move(connection_);
        connection_.reset();
        return out;
    }

private:
    std::mutex mutex_;
    std::optional<Connection> connection_;
};

// Runs database work of a command: no connection becomes "数据库未初始化", a DbError
// becomes its display text; both as CommandError.
template <typename F>
auto as_command_errors(F&& work) -> std::invoke_result_t<F> {
    try {
        return std::forward<F>(work)();
    } catch (const DbNotInitialized& e) {
        throw CommandError(e.what());
    } catch (const DbError& e) {
        throw CommandError(e.what());
    }
}

// One database step of a command, under the shared connection's lock.
template <typename F>
auto run_db(SharedConnection& shared, F&& closure) -> std::invoke_result_t<F, Connection&> {
    return as_command_errors([&]() -> decltype(auto) { return shared.with_db(std::forward<F>(closure)); });
}

}  // namespace qalo
