/*
 * Starts the desktop program: answers the informational flags, takes the single-instance lock,
 * wires the subsystems into the shell's set-up hooks and runs the shell until it quits. The order
 * matters: the environment is changed and the quit signals are blocked before the shell is built,
 * and the lock comes before anything that only one instance may do. A second start hands over to
 * the running instance and ends. The process leaves through _Exit, so objects in main are not
 * destroyed after the shell has run.
 */
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.hpp"
#include "app/startup.hpp"
#include "backup/restore.hpp"
#include "sync/service.hpp"
#include "cognition/digest.hpp"
#include "commands/command_table.hpp"
#include "commands/job_table.hpp"
#include "commands/materials.hpp"
#include "commands/weixin.hpp"
#include "platform/single_instance.hpp"
#include "util/memory.hpp"
#include "workspace/main_watcher.hpp"
#include "workspace/reconcile.hpp"

namespace {

bool display_present() {
    // A variable that is set but empty counts as no display.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// SIGINT and SIGTERM act as the tray's quit; blocked here before any thread exists
// so that only the waiting thread receives them.
sigset_t block_quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so one call here covers those
    // started later.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

const char* const usage =
    "Usage: qalo-desktop [--headless | --background]\n"
    "\n"
    "Starts Qalo Desktop with its tray icon and its window.\n"
    "\n"
    "  --headless    serve without tray or window and print the address to open in a\n"
    "                browser (also the mode when there is no display)\n"
    "  --background  start in the tray without the window, as at log-in\n"
    "  --version     print the version and exit\n"
    "  --help        print this text and exit\n";

// --version and --help answer without starting anything, even beside a running instance.
bool answered_on_stdout(const std::vector<std::string>& arguments) {
    if (qalo::has_flag(arguments, "--version")) {
        std::fputs("qalo-desktop " QALO_VERSION "\n", stdout);
        return true;
    }
    if (qalo::has_flag(arguments, "--help")) {
        std::fputs(usage, stdout);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    qalo::keep_large_blocks_mapped();
    const std::vector<std::string> arguments(argv, argv + argc);
    if (answered_on_stdout(arguments)) return 0;

    // Runs before the lock is taken; an error ends this start with a message but with exit status
    // 0.
    if (const auto error = qalo::wait_for_restore_restart(arguments)) {
        std::fprintf(stderr, "[restart] %s\n", error->c_str());
        return 0;
    }

    // An unset variable is treated as empty text. The environment is changed this early because
    // setenv must not run while another thread reads the environment.
    const char* browser_args = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
             qalo::rewrite_browser_arguments(browser_args ? browser_args : "").c_str(), 1);

    qalo::SingleInstanceLock lock;
    try {
        lock = qalo::acquire_instance_lock(qalo::single_instance_name());
    } catch (const std::exception& e) {
        // An exception is turned into the Failed result, so the switch below handles every outcome
        // in one place.
        lock.result = qalo::SingleInstanceLock::Result::Failed;
        lock.error = e.what();
    }
    switch (lock.result) {
        case qalo::SingleInstanceLock::Result::AlreadyRunning:
            // A start from the launcher means "show me the program": the running one shows its
            // window. The log-in entry's start asks for no window.
            if (qalo::has_flag(arguments, "--background")) return 0;
            // If the running instance cannot be reached this is only reported; the start still
            // ends with 0, because a second instance must not run.
            if (const auto error = qalo::ask_instance_to_show(lock.path))
                std::fprintf(stderr, "[single-instance] running instance not reached: %s\n", error->c_str());
            return 0;
        case qalo::SingleInstanceLock::Result::Failed:
            std::fprintf(stderr, "[single-instance] check failed: %s\n", lock.error.c_str());
            return 1;
        case qalo::SingleInstanceLock::Result::Acquired: break;
    }

    const sigset_t quit_signals = block_quit_signals();
    qalo::ShellOptions options;
    options.arguments = arguments;
    // Without a display the program falls back to headless by itself, even if the flag is not
    // given.
    options.headless = qalo::has_flag(arguments, "--headless") || !display_present();
    options.background = qalo::has_flag(arguments, "--background");
    options.commands = qalo::commands::command_table();
    options.jobs = qalo::commands::job_table();
    // The hooks are only stored here; the shell receives them when it is built below.
    qalo::SetupHooks hooks;
    // Every background reconcile (after a bind and at start-up) ends with the digests.
    qalo::set_reconcile_follow_up(qalo::refresh_all_cognition);
    hooks.start_main_workspace_watcher = [](qalo::AppState& state) {
        qalo::start_main_workspace_watcher(state.watcher, state.db);
    };
    hooks.stop_background_work = qalo::stop_background_reconciles;
    hooks.apply_pending_restore = [](const std::filesystem::path& data_dir) {
        // Throws only when the data may be half-swapped; a refused restore starts on the current data.
        const qalo::backup::ApplyOutcome outcome = qalo::backup::apply_pending_restore(data_dir);
        // A refused restore is reported and the start goes on. An exception passes through instead
        // and skips the sweep below, so the work folders stay as they are.
        if (!outcome.error.empty()) std::fprintf(stderr, "[restore] not applied: %s\n", outcome.error.c_str());
        qalo::backup::sweep_stale_work_folders(data_dir);
    };
    hooks.is_ai_primary_device = [](qalo::AppState& state, const std::filesystem::path& data_dir) {
        return state.sync.for_data_dir(data_dir).is_ai_primary_device();
    };
    hooks.start_material_maintenance = [](qalo::AppState&) { qalo::commands::start_material_maintenance(); };
    hooks.start_weixin = qalo::commands::start_weixin_channel;
    qalo::Shell shell(options, std::move(hooks));
    std::unique_ptr<qalo::InstanceChannel> later_starts;
    try {
        // The callback holds a reference to the shell, which is declared earlier and lives until
        // the process ends. If the channel cannot be opened the program runs on; just the
        // hand-over from later starts is lost.
        later_starts = std::make_unique<qalo::InstanceChannel>(lock.path, [&shell] { shell.bring_to_front(); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[single-instance] later starts cannot reach this one: %s\n", e.what());
    }

    // Waits for one of the blocked signals and turns it into a normal quit, outside a signal
    // handler, where ordinary calls are allowed. The thread can be detached with a reference to
    // the shell because main never returns past this point and so never destroys it.
    std::thread([&shell, quit_signals] {
        int signal = 0;
        if (sigwait(&quit_signals, &signal) == 0) shell.quit(0);
    }).detach();

    const int status = shell.run();
    // _Exit runs no destructors and flushes no stdio buffers, so pending messages are written out
    // first.
    std::fflush(stderr);
    // Background threads (signal wait, loops) end with the process.
    std::_Exit(status);
}
