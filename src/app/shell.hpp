#pragma once
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "app/page_events.hpp"
#include "app/supervisor.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/browser_window.hpp"
#include "platform/desktop.hpp"
#include "util/clock.hpp"

namespace qalo {

class Autostart;
class CredentialStore;
class Dispatcher;
class IpcServer;
class Opener;
class PluginRouter;
struct IpcCall;

// Set-up steps of subsystems that are not built yet. Each stays empty until its
// subsystem exists; an empty hook means the step has nothing to do.
struct SetupHooks {
    std::function<void(const std::filesystem::path& data_dir)> apply_pending_restore;  // throws: the data stays closed
    std::function<void(AppState&)> start_material_maintenance;
    std::function<void(AppState&)> start_main_workspace_watcher;
    std::function<void(AppState&, AppHandle&)> start_background_loops;  // besides scheduler and reminders
    std::function<bool(AppState&, const std::filesystem::path& data_dir)> is_ai_primary_device;  // empty: always
    std::function<void(AppState&, AppHandle&)> start_weixin;  // throws: channel not started
    std::function<void()> stop_background_work;  // before the database closes
};

struct ShellOptions {
    std::vector<std::string> arguments;
    bool headless = false;    // no display, or --headless: no tray, no window
    bool background = false;  // --background: no window at start
    std::span<const CommandSpec> commands;  // every command the dispatcher answers
    std::span<const JobSpec> jobs;          // every job kind with its body
};

// The application shell: set-up, the main window, the tray, the IPC transport and
// the exit rule (only a requested quit ends the process).
class Shell : public AppHandle {
public:
    Shell(ShellOptions options, SetupHooks hooks);
    ~Shell() override;

    // Runs until a quit; the process exit status (0, or 101 when set-up failed).
    int run();

    AppState& state() { return state_; }
    // What a later start asks for: the window shown, raised and focused as the tray's
    // "open" does it. Asked during set-up, it waits for set-up's end.
    void bring_to_front();

    // AppHandle
    void emit(const std::string& event, const Json& payload) override;
    Opener& opener() override;
    Autostart& autostart() override;
    Notifier& notifier() override;
    CredentialStore& credentials() override;
    void clear_main_window_data() override;
    void quit(int exit_code) override;
    void bring_up_for_capture(const std::string& event, const Json& payload) override;
    void page_listening() override;

private:
    void setup();
    void open_database();
    void start_background_services();
    void start_transport();
    void build_main_window();
    void show_main_window();
    void activate_main_window();
    void renew_window_launch();
    void handle_tray_menu(const std::string& id);
    void on_window_closed(std::optional<WindowBounds> bounds);
    void request_exit(int code);
    bool handle_exit_request();
    void route_call(IpcCall& call);

    ShellOptions options_;
    SetupHooks hooks_;
    std::unique_ptr<CredentialStore> credentials_;  // outlives the state whose tasks read keys
    AppState state_;
    DesktopFacilities desktop_;
    std::unique_ptr<Opener> opener_;
    std::unique_ptr<Autostart> autostart_;
    std::mutex window_mutex_;
    std::unique_ptr<BrowserWindow> window_;
    int launch_renewals_ = 0;  // fresh links given to the window since it was opened
    // The window comes to the front right before its page takes a capture event.
    PageEventGate page_events_{[this](const std::string& event, const Json& payload) {
        activate_main_window();
        emit(event, payload);
    }};
    std::unique_ptr<IpcServer> server_;
    CommandContext context_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<PluginRouter> plugins_;
    SystemClock clock_;
    ServiceSupervisor services_;

    std::mutex front_mutex_;
    bool set_up_ = false, front_wanted_ = false;

    std::mutex exit_mutex_;
    std::condition_variable exit_wake_;
    std::optional<int> exit_request_;
};

}  // namespace qalo
