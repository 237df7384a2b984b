#include "ipc/dispatcher.hpp"

#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "ipc/args.hpp"
#include "util/command_error.hpp"
#include "util/json_writer.hpp"

namespace qalo {

Dispatcher::Dispatcher(std::span<const CommandSpec> table, CommandContext& context, std::size_t async_threads,
                       ReaderScope reader_scope, std::size_t reader_threads)
    : context_(context),
      reader_scope_(std::move(reader_scope)),
      command_thread_(1),
      reader_pool_(reader_threads),
      async_pool_(async_threads) {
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
    } catch (const CommandError& e) {
        reply = IpcReply::failure(e.what());
    } catch (const std::exception& e) {
        reply = IpcReply::failure(e.what());
    } catch (...) {
        reply = IpcReply::failure("internal error");
    }
    try {
        call.reply(std::move(reply));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ipc] reply failed: %s\n", e.what());
    }
}

bool Dispatcher::dispatch(IpcCall& call) {
    const auto found = by_name_.find(call.cmd);
    if (found == by_name_.end()) return false;
    const CommandSpec& spec = *found->second;
    if (spec.mode == CommandMode::Async) {
        auto task = [&spec, &context = context_, call = std::move(call)] { run(spec, context, call); };
        if (!async_pool_.post(task)) task();  // stopping: answer rather than drop the call
        return true;
    }
    if (spec.mode == CommandMode::Lookup && reader_scope_) {
        std::unique_lock lock(lanes_mutex_);
        // A window's calls all arrive on this thread, so none of its calls starts meanwhile.
        if (!lanes_.contains(call.origin)) {
            lock.unlock();
            run_as_reader(spec, call);
            return true;
        }
    }
    Queued queued{&spec, std::move(call)};
    {
        std::lock_guard lock(lanes_mutex_);
        const auto [lane, idle] = lanes_.try_emplace(queued.call.origin);
        if (!idle) {
            lane->second.push_back(std::move(queued));
            return true;
        }
    }
    start(std::move(queued));
    return true;
}

void Dispatcher::run_as_reader(const CommandSpec& spec, const IpcCall& call) {
    bool ran = false;
    try {
        reader_scope_([&] {
            ran = true;
            run(spec, context_, call);
        });
    } catch (...) {
    }
    if (!ran) run(spec, context_, call);
}

void Dispatcher::start(Queued queued) {
    const bool reader =
        (queued.spec->mode == CommandMode::Read || queued.spec->mode == CommandMode::Lookup) && reader_scope_;
    auto task = [this, reader, queued = std::move(queued)] {
        if (reader) run_as_reader(*queued.spec, queued.call);
        else run(*queued.spec, context_, queued.call);
        finished(queued.call.origin);
    };
    ThreadPool& pool = reader ? reader_pool_ : command_thread_;
    if (!pool.post(task)) task();  // stopping: answer rather than drop the call
}

void Dispatcher::finished(std::uint64_t origin) {
    std::optional<Queued> next;
    {
        std::lock_guard lock(lanes_mutex_);
        const auto lane = lanes_.find(origin);
        if (lane == lanes_.end()) return;
        if (lane->second.empty()) {
            lanes_.erase(lane);
            return;
        }
        next.emplace(std::move(lane->second.front()));
        lane->second.pop_front();
    }
    start(std::move(*next));
}

}  // namespace qalo
