#pragma once
#include <string_view>

#include "ipc/server.hpp"
#include "util/thread_pool.hpp"

namespace qalo {

class AppHandle;
struct DesktopFacilities;
class Opener;

// The desktop facilities the front end calls directly ("plugin:dialog|open",
// "plugin:notification|notify", "plugin:global-shortcut|register", "plugin:opener|…").
class PluginRouter {
public:
    PluginRouter(DesktopFacilities& desktop, Opener& opener, AppHandle& app);
    ~PluginRouter();

    static bool is_plugin_call(std::string_view cmd) { return cmd.starts_with("plugin:"); }
    // Answers the call (possibly later, from another thread).
    void handle(IpcCall call);
    // Binds the capture shortcut: a press brings the window up with the focus in its
    // capture box. False when the desktop refused it.
    bool register_capture_shortcut(const std::string& shortcut);

private:
    Json run(const std::string& cmd, const Json& args);
    Json pick(const Json& args, bool save);

    DesktopFacilities& desktop_;
    Opener& opener_;
    AppHandle& app_;
    ThreadPool pool_;  // dialogs block until the user answers
};

}  // namespace qalo
