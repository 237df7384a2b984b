#include "ipc/dispatcher.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "ipc/args.hpp"
#include "util/command_error.hpp"
#include "util/json_writer.hpp"

namespace qalo {

Dispatcher::Dispatcher(std::span<const CommandSpec> table, CommandContext& context, std::size_t async_threads)
    : context_(context), command_thread_(1), async_pool_(async_threads) {
    for (const CommandSpec& spec : table) by_name_.emplace(spec.name, &spec);
}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::stop() {
    command_thread_.stop();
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
    auto task = [&spec, &context = context_, call = std::move(call)] { run(spec, context, call); };
    ThreadPool& pool = spec.mode == CommandMode::Sync ? command_thread_ : async_pool_;
    if (!pool.post(task)) task();  // stopping: answer rather than drop the call
    return true;
}

}  // namespace qalo
