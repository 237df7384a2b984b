/*
 * Handlers for the Weixin channel, all going through one runtime object held in application state.
 * The runtime helper attaches that object to the database, jobs, credentials and callbacks on
 * first use, so no handler depends on start-up having run first. Command handlers translate
 * WeixinError into CommandError.
 */
#include "commands/weixin.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "ipc/args.hpp"
#include "util/command_error.hpp"
#include "weixin/runtime.hpp"

namespace qalo::commands {
namespace {

weixin::WeixinRuntime& runtime(AppState& state, AppHandle& app) {
    weixin::WeixinRuntime& channel = state.weixin;
    if (!channel.attached()) {
        // Attached once only; later calls reuse these dependencies. The pointers and the reference
        // captures mean state and app must outlive the channel's use of them.
        channel.attach({&state.db, &state.jobs, &app.credentials(), [&app] { app.emit("weixin-received", nullptr); },
                        [&state] { return state.quit_requested(); }});
    }
    return channel;
}

// The return type follows the wrapped call, so value-returning and void work both fit.
template <typename F>
auto weixin_errors(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const weixin::WeixinError& error) {
        throw CommandError(error.what());
    }
}

}  // namespace

Json get_weixin_status(CommandContext& context, const CommandArgs&) {
    return weixin_errors([&] { return runtime(context.state, context.app).status(); });
}

Json begin_weixin_login(CommandContext& context, const CommandArgs&) {
    return weixin_errors([&] { return runtime(context.state, context.app).begin_login(); });
}

Json poll_weixin_login(CommandContext& context, const CommandArgs&) {
    return weixin_errors([&] { return runtime(context.state, context.app).poll_login(); });
}

Json submit_weixin_verifycode(CommandContext& context, const CommandArgs& args) {
    const std::string code = args.text("code");
    weixin_errors([&] { runtime(context.state, context.app).submit_verify_code(code); });
    return nullptr;
}

Json set_weixin_enabled(CommandContext& context, const CommandArgs& args) {
    const bool enabled = args.boolean("enabled");
    return weixin_errors([&] { return runtime(context.state, context.app).set_enabled(enabled); });
}

Json unlink_weixin(CommandContext& context, const CommandArgs&) {
    return weixin_errors([&] { return runtime(context.state, context.app).unlink(); });
}

// Not wrapped in weixin_errors, so a WeixinError reaches the set-up code in its original type.
void start_weixin_channel(AppState& state, AppHandle& app) { runtime(state, app).start(); }

}  // namespace qalo::commands
