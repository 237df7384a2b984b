/*
 * Routes each call to a thread and keeps the calls of one window in order. Async calls go straight
 * to their pool; the others pass through a lane per call origin, guarded by one mutex. A call
 * either takes its turn and is posted, or waits in the lane. When a posted call has been answered,
 * its task updates the lane and starts whichever waiting calls may now run. A lookup in a lane
 * with no write running and nothing waiting skips all this and runs on the calling thread.
 */
#include "ipc/dispatcher.hpp"

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/args.hpp"
#include "util/command_error.hpp"
#include "util/json_writer.hpp"
#include "util/user_message.hpp"

namespace qalo {

Dispatcher::Dispatcher(std::span<const CommandSpec> table, CommandContext& context, std::size_t async_threads,
                       ReaderScope reader_scope, std::size_t reader_threads)
    : context_(context),
      reader_scope_(std::move(reader_scope)),
      command_thread_(1),
      reader_pool_(reader_threads),
      async_pool_(async_threads) {
    // The map holds pointers and name views into the table, so the table must outlive the
    // dispatcher. For a duplicate name the first entry stays.
    for (const CommandSpec& spec : table) by_name_.emplace(spec.name, &spec);
}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::prepare_reader() {
    if (!reader_scope_) return;
    reader_pool_.post([this] {
        try {
            reader_scope_([] {});
        } catch (...) {
        }
    });
}

void Dispatcher::prepare_lookups() {
    if (!reader_scope_) return;
    try {
        reader_scope_([] {});
    } catch (...) {
    }
}

void Dispatcher::stop() {
    // The command thread stops first, so a write finishing there can still hand waiting reads to
    // the reader pool.
    command_thread_.stop();
    reader_pool_.stop();
    async_pool_.stop();
}

void Dispatcher::run(const CommandSpec& spec, CommandContext& context, const IpcCall& call) {
    IpcReply reply;
    try {
        const CommandArgs args(spec.name, call.args.get(), call.bytes_payload);
        reply = spec.text_body ? IpcReply::result_text(spec.text_body(context, args))
                               : IpcReply::result(spec.body(context, args));
    } catch (const std::exception& e) {
        reply = IpcReply::failure(user_failure(e, "ipc"));
    } catch (...) {
        reply = IpcReply::failure("操作未能完成：出现了意外错误");
    }
    try {
        call.reply(std::move(reply));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ipc] reply failed: %s\n", e.what());
    }
}

// Without a reader scope this is false, so reads take the exclusive side of the lane like writes.
bool Dispatcher::reads_beside(const CommandSpec& spec) const {
    return (spec.mode == CommandMode::Read || spec.mode == CommandMode::Lookup) && reader_scope_;
}

// Changes the lane on success, so lanes_mutex_ must be held. With two reads running, a third joins
// them but a write is refused.
bool Dispatcher::take_turn(Lane& lane, const CommandSpec& spec) const {
    if (lane.writing) return false;
    if (reads_beside(spec)) {
        ++lane.reads;
        return true;
    }
    if (lane.reads > 0) return false;
    lane.writing = true;
    return true;
}

bool Dispatcher::dispatch(IpcCall& call) {
    const auto found = by_name_.find(call.cmd);
    // Returns before `call` is moved from, so the caller can still answer it.
    if (found == by_name_.end()) return false;
    const CommandSpec& spec = *found->second;
    if (spec.mode == CommandMode::Async) {
        auto task = [&spec, &context = context_, call = std::move(call)] { run(spec, context, call); };
        if (!async_pool_.post(task)) task();  // stopping: answer rather than drop the call
        return true;
    }
    std::unique_lock lock(lanes_mutex_);
    const auto lane = lanes_.find(call.origin);
    const bool free = lane == lanes_.end() || (!lane->second.writing && lane->second.waiting.empty());
    if (spec.mode == CommandMode::Lookup && reader_scope_ && free) {
        // A window's calls all arrive on this thread, so none of its writes starts meanwhile.
        lock.unlock();
        run_as_reader(spec, call);
        return true;
    }
    Lane& own = lane != lanes_.end() ? lane->second : lanes_[call.origin];
    Queued queued{&spec, std::move(call)};
    // The queue is tested first: a read arriving behind a waiting write must not overtake it,
    // although take_turn would admit it.
    if (!own.waiting.empty() || !take_turn(own, spec)) {
        own.waiting.push_back(std::move(queued));
        return true;
    }
    // start may run the task right here, and finished() locks the same non-recursive mutex.
    lock.unlock();
    start(std::move(queued));
    return true;
}

void Dispatcher::run_as_reader(const CommandSpec& spec, const IpcCall& call) {
    bool ran = false;
    try {
        reader_scope_([&] {
            // Set before the body runs: if the scope throws afterwards, a second run would answer
            // the call twice.
            ran = true;
            run(spec, context_, call);
        });
    } catch (...) {
    }
    if (!ran) run(spec, context_, call);
}

void Dispatcher::start(Queued queued) {
    const bool reader = reads_beside(*queued.spec);
    auto task = [this, reader, queued = std::move(queued)] {
        if (reader) run_as_reader(*queued.spec, queued.call);
        else run(*queued.spec, context_, queued.call);
        finished(queued.call.origin, reader);
    };
    ThreadPool& pool = reader ? reader_pool_ : command_thread_;
    if (!pool.post(task)) task();  // stopping: answer rather than drop the call
}

void Dispatcher::finished(std::uint64_t origin, bool read) {
    std::vector<Queued> next;
    {
        std::lock_guard lock(lanes_mutex_);
        const auto found = lanes_.find(origin);
        if (found == lanes_.end()) return;
        Lane& lane = found->second;
        if (read) --lane.reads;
        else lane.writing = false;
        // With read, read, write, read waiting after a write, the first two start together; the
        // write stops the loop and holds back the last read.
        while (!lane.waiting.empty() && take_turn(lane, *lane.waiting.front().spec)) {
            next.push_back(std::move(lane.waiting.front()));
            lane.waiting.pop_front();
        }
        if (lane.idle()) lanes_.erase(found);
    }
    for (Queued& queued : next) start(std::move(queued));
}

}  // namespace qalo
