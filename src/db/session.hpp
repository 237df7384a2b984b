#pragma once
#include <chrono>
#include <cstddef>
#include <functional>

#include "db/connection.hpp"
#include "db/shared_connection.hpp"

namespace qalo {

using DbStep = std::function<void(Connection&)>;

// How a long pass reaches the database: `run` executes one batch on a connection,
// holding that connection's lock (if any) for the batch only, so other users of the
// connection, and writers waiting on other connections, get their turn between
// batches. A batch ends after `batch_rows` writes or `batch_time`, whichever comes first.
struct DbSession {
    std::function<void(const DbStep&)> run;
    std::size_t batch_rows = 20000;
    std::chrono::milliseconds batch_time{200};
};

// A connection owned by the calling thread.
inline DbSession own_connection_session(Connection& connection) {
    return DbSession{[&connection](const DbStep& step) {
        step(connection);
        give_way_to_waiting_writers(connection);
    }};
}

// The shared connection, locked per batch. Without a connection `run` throws
// DbNotInitialized.
inline DbSession shared_connection_session(SharedConnection& shared) {
    return DbSession{[&shared](const DbStep& step) {
        shared.with_db([&](Connection& c) {
            step(c);
            give_way_to_waiting_writers(c);
        });
    }};
}

}  // namespace qalo
