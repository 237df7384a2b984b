#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include "util/json.hpp"

#include "ipc/server.hpp"
#include "util/thread_pool.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;  // what the shell hands every command body

// Sync: runs on the one command thread, which writes through the shared connection.
// Read: a synchronous command that changes nothing; it may run on a reader thread
// with a read-only connection of its own, beside the command thread.
// Lookup: a Read of one small row by its key, answered on the delivering thread itself
// when its window has no write running or waiting (no hand-off to a reader thread and back).
// Async: waits for the network or long file work; runs on the async pool.
enum class CommandMode { Sync, Read, Lookup, Async };

using CommandBody = Json (*)(CommandContext&, const CommandArgs&);
// A body that writes its result as JSON text itself (the long lists: no tree is built).
using CommandTextBody = JsonText (*)(CommandContext&, const CommandArgs&);

struct CommandSpec {
    std::string_view name;
    CommandMode mode;
    CommandBody body = nullptr;  // exactly one of the two is set
    CommandTextBody text_body = nullptr;

    constexpr CommandSpec(std::string_view name_, CommandMode mode_, CommandBody body_)
        : name(name_), mode(mode_), body(body_) {}
    constexpr CommandSpec(std::string_view name_, CommandMode mode_, CommandTextBody body_)
        : name(name_), mode(mode_), text_body(body_) {}
};

// Runs `work` with the calling thread's database steps on a read-only connection.
using ReaderScope = std::function<void(const std::function<void()>&)>;

// Finds a call's command by its exact name, reads nothing itself, and runs the body.
// A window's synchronous calls keep the effect of running one at a time in arrival
// order, as its single event loop would: a Sync call starts once every earlier call of
// its window is answered and holds back every later one. The reads between two of them
// see the same data whatever their order, so they run side by side and each is answered
// when done. The calls of different windows keep no order between them. Sync bodies run
// on the command thread; Read bodies on reader threads when a reader scope is given (else
// they count as Sync); asynchronous ones on the async pool. Every dispatched call is
// answered once.
class Dispatcher {
public:
    Dispatcher(std::span<const CommandSpec> table, CommandContext& context, std::size_t async_threads = 4,
               ReaderScope reader_scope = {}, std::size_t reader_threads = 4);
    ~Dispatcher();

    // False (and nothing done) when no command has the name.
    bool dispatch(IpcCall& call);
    // Starts one reader thread and its connection ahead of the first read; returns at once.
    void prepare_reader();
    // Opens the calling thread's read-only connection for the lookups it will answer.
    void prepare_lookups();
    // Lets running and queued calls finish, then stops the threads.
    void stop();

    static void run(const CommandSpec& spec, CommandContext& context, const IpcCall& call);

private:
    struct Queued {
        const CommandSpec* spec;
        IpcCall call;
    };
    // One window's synchronous calls: those running (reads, or the one write) and those waiting.
    struct Lane {
        std::size_t reads = 0;
        bool writing = false;
        std::deque<Queued> waiting;
        bool idle() const { return reads == 0 && !writing && waiting.empty(); }
    };
    bool reads_beside(const CommandSpec& spec) const;
    // Marks `queued` as running in `lane` when its turn has come; false when it must wait.
    bool take_turn(Lane& lane, const CommandSpec& spec) const;
    void start(Queued queued);
    void run_as_reader(const CommandSpec& spec, const IpcCall& call);
    void finished(std::uint64_t origin, bool read);

    std::unordered_map<std::string_view, const CommandSpec*> by_name_;
    CommandContext& context_;
    ReaderScope reader_scope_;
    // Per window; an entry exists while one of its calls runs or waits.
    std::mutex lanes_mutex_;
    std::unordered_map<std::uint64_t, Lane> lanes_;
    ThreadPool command_thread_;
    ThreadPool reader_pool_;
    ThreadPool async_pool_;
};

}  // namespace qalo
