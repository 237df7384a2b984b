#pragma once
#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_map>

#include "util/json.hpp"

#include "ipc/server.hpp"
#include "util/thread_pool.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;  // what the shell hands every command body

enum class CommandMode { Sync, Async };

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

// Finds a call's command by its exact name, reads nothing itself, and runs the body:
// synchronous commands one at a time in arrival order on the command thread,
// asynchronous ones on the async pool. Every dispatched call is answered once.
class Dispatcher {
public:
    Dispatcher(std::span<const CommandSpec> table, CommandContext& context, std::size_t async_threads = 4);
    ~Dispatcher();

    // False (and nothing done) when no command has the name.
    bool dispatch(IpcCall& call);
    // Lets running and queued calls finish, then stops the threads.
    void stop();

    static void run(const CommandSpec& spec, CommandContext& context, const IpcCall& call);

private:
    std::unordered_map<std::string_view, const CommandSpec*> by_name_;
    CommandContext& context_;
    ThreadPool command_thread_;
    ThreadPool async_pool_;
};

}  // namespace qalo
