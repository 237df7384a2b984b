#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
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
//
// Inside `as_reader` the calling thread's closures run instead on a read-only connection
// of its own to the same file, without the lock: reads that may run beside the command
// thread do not queue behind it. A write attempted there fails ("attempt to write a
// readonly database"), so a command marked as a read that writes shows at once.
class SharedConnection {
public:
    template <typename F>
    auto with_db(F&& closure) -> std::invoke_result_t<F, Connection&> {
        if (Connection* reader = thread_reader()) return std::forward<F>(closure)(*reader);
        std::lock_guard lock(mutex_);
        if (!connection_) throw DbNotInitialized();
        return std::forward<F>(closure)(*connection_);
    }

    // Installs a connection, closing the one installed before.
    void set_db(Connection connection);
    std::optional<Connection> take_db();

    // Runs `work` with this thread's with_db calls on its reader, opened on first use and
    // kept for the thread's life. Without an installed connection with_db still answers
    // "数据库未初始化"; a reader that cannot be opened leaves the shared connection in use.
    void as_reader(const std::function<void()>& work);

private:
    Connection* thread_reader();

    std::mutex mutex_;
    std::optional<Connection> connection_;
    std::filesystem::path path_;           // of the installed connection, under mutex_
    std::atomic<std::uint64_t> generation_{0};  // odd while a connection is installed
    // Tells this instance's readers from those a thread kept of an earlier one (the IPC
    // thread or a test's thread outlives many).
    inline static std::atomic<std::uint64_t> instances_{0};
    const std::uint64_t instance_ = ++instances_;
};

// Runs database work of a command: no connection becomes "数据库未初始化", a DbError or a
// refusal becomes a CommandError with its display text, keeping its code and values.
template <typename F>
auto as_command_errors(F&& work) -> std::invoke_result_t<F> {
    try {
        return std::forward<F>(work)();
    } catch (const DbNotInitialized& e) {
        throw CommandError(e.what());
    } catch (const DbError& e) {
        throw CommandError(e);
    } catch (const Refusal& e) {
        throw CommandError(e);
    }
}

// One database step of a command, under the shared connection's lock.
template <typename F>
auto run_db(SharedConnection& shared, F&& closure) -> std::invoke_result_t<F, Connection&> {
    return as_command_errors([&]() -> decltype(auto) { return shared.with_db(std::forward<F>(closure)); });
}

}  // namespace qalo
