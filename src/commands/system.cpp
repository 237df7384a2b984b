/*
 * Handlers for application settings, autostart, webview data, files and the workspace watcher.
 * They delegate to the database, the application handle or the watcher in shared state, and turn
 * platform failures into CommandError so that the caller receives readable text. State-changing
 * calls for autostart and the watcher answer with the resulting state, not just an
 * acknowledgement.
 */
#include "commands/system.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "db/settings.hpp"
#include "ipc/args.hpp"
#include "platform/autostart.hpp"
#include "platform/opener.hpp"
#include "storage/directory_listing.hpp"
#include "util/os_error.hpp"
#include "util/text_checks.hpp"

namespace qalo::commands {
namespace {

// Takes an errno value; the generic category maps such POSIX numbers to their standard messages.
[[noreturn]] void throw_os_error(int error) {
    throw CommandError(os_error_text(std::error_code(error, std::generic_category())));
}

// Settings whose value the program later uses as a file or folder.
bool is_path_setting(std::string_view key) { return key == "main_workspace"; }

}  // namespace

Json app_settings_get(CommandContext& context, const CommandArgs& args) {
    const std::string key = args.text("key");
    const auto value = run_db(context.state.db, [&](Connection& c) { return get_app_setting(c, key); });
    // An absent setting is answered with null and is not treated as an error.
    return value ? Json(*value) : Json(nullptr);
}

Json app_settings_set(CommandContext& context, const CommandArgs& args) {
    const std::string key = args.text("key");
    const std::string value = args.text("value");
    // Only main_workspace gets this check, and it runs before the write, so a rejected path leaves
    // the stored setting as it was.
    if (is_path_setting(key)) require_path_text(value);
    run_db(context.state.db, [&](Connection& c) { set_app_setting(c, key, value); });
    return nullptr;
}

Json autostart_status(CommandContext& context, const CommandArgs&) {
    return context.app.autostart().enabled();
}

Json set_autostart(CommandContext& context, const CommandArgs& args) {
    const bool enabled = args.boolean("enabled");
    try {
        context.app.autostart().write(enabled);
    } catch (const std::exception& e) {
        throw CommandError(e.what());
    }
    // The state is read again after writing, so the reply shows what is in effect and does not
    // echo the request.
    return context.app.autostart().enabled();
}

Json clear_webview_data(CommandContext& context, const CommandArgs&) {
    context.app.clear_main_window_data();
    return nullptr;
}

Json list_dir(CommandContext&, const CommandArgs& args) {
    const std::string path = args.path("path");
    // An explicit array makes an empty directory come back as [] and not null.
    Json out = Json::array();
    for (const DirectoryEntry& entry : list_directory(path)) out.push_back(to_json(entry));
    return out;
}

Json open_file(CommandContext& context, const CommandArgs& args) {
    const std::string path = args.path("path");
    struct stat info {};
    // Checking first gives a missing path the system's own error text before the opener is
    // involved. errno is read at once, before another call can overwrite it. stat follows symbolic
    // links, so a dangling link fails here.
    if (::stat(path.c_str(), &info) != 0) throw_os_error(errno);
    try {
        context.app.opener().open_path(path);
    } catch (const std::exception& e) {
        throw CommandError(e.what());
    }
    return nullptr;
}

Json watcher_status(CommandContext& context, const CommandArgs&) {
    const auto status = context.state.watcher.status();
    // No status is a normal answer, returned as null in place of the object with paused and root.
    if (!status) return nullptr;
    return Json{{"paused", status->paused}, {"root", status->root}};
}

Json set_watcher_paused(CommandContext& context, const CommandArgs& args) {
    const auto stored = context.state.watcher.set_paused(args.boolean("paused"));
    // An empty result means there is no stored value to report, so the caller gets null; otherwise
    // it gets the value the watcher returned.
    if (!stored) return nullptr;
    return *stored;
}

}  // namespace qalo::commands
