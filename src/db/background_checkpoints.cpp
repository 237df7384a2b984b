#include "db/background_checkpoints.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "db/connection.hpp"

namespace qalo {

struct BackgroundCheckpoints::State {
    sqlite3* pass = nullptr;  // the long pass's connection
    sqlite3* own = nullptr;   // the helper's
    int autocheckpoint = 1000;
    std::mutex mutex;
    std::condition_variable wake;
    bool due = false, stopping = false;
    std::thread thread;
};

namespace {

using State = BackgroundCheckpoints::State;

int on_commit(void* arg, sqlite3*, const char*, int frames) {
    State& state = *static_cast<State*>(arg);
    if (frames >= state.autocheckpoint) {
        {
            const std::lock_guard lock(state.mutex);
            state.due = true;
        }
        state.wake.notify_one();
    }
    return SQLITE_OK;
}

void run(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [&] { return state.due || state.stopping; });
        // The pass's last commit is copied before it ends, as its own commit would have done:
        // else the next writer's commit would copy it all.
        if (!state.due) return;
        state.due = false;
        lock.unlock();
        // Passive: it waits for no reader or writer, and the pass's commits go on meanwhile.
        sqlite3_wal_checkpoint_v2(state.own, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}

}  // namespace

BackgroundCheckpoints::BackgroundCheckpoints(Connection& connection) {
    sqlite3* pass = connection.handle();
    const std::optional<std::filesystem::path> file = connection.main_file();
    if (!file || connection.query_text("PRAGMA journal_mode").value_or("") != "wal") return;
    // Zero means the pass never checkpoints by itself: nothing to take over.
    const int autocheckpoint = static_cast<int>(connection.query_int("PRAGMA wal_autocheckpoint").value_or(0));
    if (autocheckpoint <= 0) return;
    auto state = std::make_unique<State>();
    state->pass = pass;
    state->autocheckpoint = autocheckpoint;
    // A connection learns of the log with its first read; until then a checkpoint does nothing.
    if (sqlite3_open_v2(file->c_str(), &state->own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(state->own, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(state->own);
        return;
    }
    try {
        state->thread = std::thread([s = state.get()] { run(*s); });
    } catch (const std::system_error&) {
        sqlite3_close(state->own);
        return;
    }
    sqlite3_wal_hook(pass, on_commit, state.get());
    state_ = std::move(state);
}

BackgroundCheckpoints::~BackgroundCheckpoints() {
    if (!state_) return;
    sqlite3_wal_autocheckpoint(state_->pass, state_->autocheckpoint);
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    state_->thread.join();
    sqlite3_close(state_->own);
}

}  // namespace qalo
