/*
 * Runs the desktop program from start-up to exit. run() creates the platform facilities, calls
 * setup() and then sleeps until an exit request arrives that handle_exit_request accepts. Calls
 * from the page enter through route_call and go to the plugin router or the dispatcher; events
 * travel back through emit, or through page_events_ when they must wait for a page. Several
 * threads meet here: window_mutex_ guards the window and its renewal count, exit_mutex_ the
 * pending exit code, and front_mutex_ the two flags that postpone bringing the window up during
 * set-up.
 */
#include "app/shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/plugins.hpp"
#include "app/window_geometry.hpp"
#include "backup/restore.hpp"
#include "backup/service.hpp"
#include "sync/service.hpp"
#include "db/connection.hpp"
#include "db/recovery.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/server.hpp"
#include "notifications/reminder_service.hpp"
#include "platform/autostart.hpp"
#include "platform/credentials_memory.hpp"
#include "platform/opener.hpp"
#include "scheduler/scheduler_service.hpp"
#include "storage/paths.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace qalo {

std::span<const EmbeddedFile> embedded_ui_assets();

namespace {

constexpr const char* capture_shortcut = "CommandOrControl+Shift+Space";
// Enough for a browser that starts slowly now and then; a window that keeps missing its
// links has another fault, which reloading would only hide.
constexpr int max_launch_renewals = 3;

struct FatalSetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};


std::filesystem::path port_file() { return local_data_root() / "ipc-port"; }

// Returns 0 when there is no usable port: the file is missing, does not start with a number, or
// holds one outside 1 to 65535, such as 70000.
std::uint16_t saved_port() {
    std::ifstream in(port_file());
    unsigned port = 0;
    if (in >> port && port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
    return 0;
}

void remember_port(std::uint16_t port) {
    try {
        std::filesystem::create_directories(local_data_root());
        write_file_atomic(port_file(), std::to_string(port));
    } catch (const std::exception&) {
        // Only the stable origin (and with it the window's local storage) is lost.
    }
}

}  // namespace

Shell::Shell(ShellOptions options, SetupHooks hooks)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      credentials_(make_mode_switching_credential_store()),
      context_{state_, *this} {}

// Stops the sources of work before what they use. The server goes last because a job that ends
// during wait_idle still emits its event through it. After a normal quit the first two stops have
// already run in handle_exit_request, so both must bear a second call. The null checks cover a
// shell whose run() did not get that far.
Shell::~Shell() {
    state_.weixin.shutdown();
    services_.stop();
    if (dispatcher_) dispatcher_->stop();
    state_.jobs.wait_idle();
    if (server_) server_->stop();
}

// This and the next two are usable only after run() has created the facilities; the credential
// store exists from construction on.
Opener& Shell::opener() { return *opener_; }
Autostart& Shell::autostart() { return *autostart_; }
Notifier& Shell::notifier() { return *desktop_.notifier; }
CredentialStore& Shell::credentials() { return *credentials_; }

void Shell::emit(const std::string& event, const Json& payload) {
    // Events emitted before the server exists are dropped.
    if (server_) server_->emit(event, payload);
}

void Shell::clear_main_window_data() {
    std::lock_guard lock(window_mutex_);
    if (!window_ || !window_->is_open()) throw CommandError("主窗口不存在");
    try {
        window_->clear_browsing_data();
    } catch (const std::exception& e) {
        throw CommandError(std::string("WebView 数据清理失败：") + e.what());
    }
}

void Shell::quit(int exit_code) {
    // The flag has to be set before the wake-up. In the other order run() could take the request,
    // find no quit wanted and go back to waiting with the request used up.
    state_.request_quit();
    request_exit(exit_code);
}

void Shell::bring_up_for_capture(const std::string& event, const Json& payload) {
    if (options_.headless) {
        emit(event, payload);
        return;
    }
    // Showing comes first: if this opens a new window, the gate is closed on the way and holds the
    // event until that page listens.
    show_main_window();
    page_events_.send(event, payload);
}

void Shell::page_listening() { page_events_.page_listening(); }

void Shell::request_exit(int code) {
    {
        // The code is stored under the lock that run() waits with, so the wake-up cannot be
        // missed. A second request made before the first is read replaces its code.
        std::lock_guard lock(exit_mutex_);
        exit_request_ = code;
    }
    exit_wake_.notify_all();
}

int Shell::run() {
    desktop_ = options_.headless ? make_headless_desktop() : make_gtk_desktop();
    opener_ = options_.headless ? std::unique_ptr<Opener>(std::make_unique<RecordingOpener>()) : make_xdg_opener();
    autostart_ = make_xdg_autostart();
    plugins_ = std::make_unique<PluginRouter>(desktop_, *opener_, *this);
    dispatcher_ = std::make_unique<Dispatcher>(
        options_.commands, context_, 4, [this](const std::function<void()>& work) { state_.db.as_reader(work); });
    try {
        setup();
    } catch (const std::exception& e) {
        log_line(std::string("[lifecycle] start-up failed: ") + e.what());
        // Leaves without handle_exit_request; whatever set-up had already started is stopped by
        // the destructor.
        return 101;
    }
    for (;;) {
        int code;
        {
            std::unique_lock lock(exit_mutex_);
            // The predicate also covers a request made before the wait began. Taking the request
            // out below lets a refused one be followed by a new wait.
            exit_wake_.wait(lock, [&] { return exit_request_.has_value(); });
            code = *exit_request_;
            exit_request_.reset();
        }
        if (handle_exit_request()) return code;
    }
}

void Shell::setup() {
    const std::filesystem::path data_dir = data_dir_from(app_data_base());
    // Comes before the services and loops that may start jobs, so that the job types and the
    // finish event are in place by then.
    state_.jobs.install(options_.jobs, context_, [this](std::int64_t id) { emit("ai-job-finished", id); });
    bool data_closed = false;
    if (hooks_.apply_pending_restore) {
        try {
            hooks_.apply_pending_restore(data_dir);
        } catch (const std::exception& e) {
            // The data may be half-swapped: nothing opens it, and the page says why.
            log_line(std::string("[restore] start-up stopped before the database: ") + e.what());
            data_closed = true;
        }
    }
    // Everything that works with the data is inside this block. The transport, tray and window
    // below start either way, so the user still gets a page when the restore failed.
    if (!data_closed) {
        open_database();
        // The first read's connection opens (its schema read) while set-up goes on.
        dispatcher_->prepare_reader();
        if (hooks_.start_material_maintenance) hooks_.start_material_maintenance(state_);
        if (hooks_.start_main_workspace_watcher) hooks_.start_main_workspace_watcher(state_);
        start_background_services();
        if (hooks_.start_background_loops) hooks_.start_background_loops(state_, *this);
        if (hooks_.start_weixin) {
            // A failure of this channel is logged and does not end the start-up, as an exception
            // leaving setup() would.
            try {
                hooks_.start_weixin(state_, *this);
            } catch (const std::exception&) {
                log_line("[weixin] connection not started; check Settings > WeChat input");
            }
        }
    }
    // Has to run before the branches below, which take launch URLs and the port from server_.
    start_transport();
    if (!options_.headless) {
        try {
            desktop_.tray->show(TraySpec{"qalo-desktop-tray",
                                         "Qalo Desktop",
                                         {{"open", "打开 Qalo Desktop"}, {"quick_capture", "Quick Capture"}, {"", ""}, {"quit", "退出"}},
                                         [this](const std::string& id) { handle_tray_menu(id); },
                                         [this] { show_main_window(); }});
        } catch (const std::exception& e) {
            // Desktops without a tray host still have the window and the signals to quit.
            log_line(std::string("[lifecycle] tray unavailable: ") + e.what());
        }
        // Bound before any page exists, so that it brings the window up after a start in
        // the background too; the page binds it again when it starts. Refusal is silent.
        plugins_->register_capture_shortcut(capture_shortcut);
    }
    // Tested first, so a start that is both background and headless prints no launch URL either.
    if (options_.background) {
        log_line("[lifecycle] background start: window suppressed");
    } else if (options_.headless) {
        log_line("[lifecycle] headless: open " + server_->new_launch_url());
    } else {
        build_main_window();
    }
    // Only the next start reads it, so it is written once the window is on its way, and
    // only when it changed: the write syncs the file.
    if (server_->port() != saved_port()) remember_port(server_->port());
    bool wanted;
    {
        std::lock_guard lock(front_mutex_);
        // Set together with reading the wish, under one lock: a concurrent bring_to_front either
        // leaves its wish in time to be read here or sees set_up_ and acts itself. The call below
        // is outside the lock because bring_to_front takes it again.
        set_up_ = true;
        wanted = front_wanted_;
    }
    if (wanted) bring_to_front();
}

void Shell::open_database() {
    try {
        // The recovery steps work on a connection nobody else has yet; set_db shares it only after
        // them. Each has its own try, so a failure in one neither skips the other nor keeps the
        // database closed. The qualified name avoids this method, which hides the free function.
        Connection connection = qalo::open_database(database_path());
        try {
            startup_recovery(connection);
        } catch (const std::exception&) {
        }
        try {
            recover_interrupted_materials(connection);
        } catch (const std::exception&) {
        }
        state_.db.set_db(std::move(connection));
    } catch (const std::exception& e) {
        // Start-up goes on without a database; build_main_window, for one, allows for that.
        log_line(std::string("[db] failed to open default database: ") + e.what());
    }
}

void Shell::start_background_services() {
    SchedulerService::Hooks scheduler;
    // Looked up at each call, not captured once, so the scheduler follows a change of data folder.
    // The backup and sync callbacks below do the same.
    scheduler.data_dir = [] { return data_dir_from(app_data_base()); };
    // Wrapped only when the hook is set; otherwise the scheduler's field keeps its default instead
    // of getting a wrapper that would throw on an empty function.
    if (hooks_.is_ai_primary_device) {
        scheduler.is_ai_primary_device = [this](const std::filesystem::path& data_dir) {
            return hooks_.is_ai_primary_device(state_, data_dir);
        };
    }
    scheduler.refused = [this](const std::string& title, const std::string& reason) {
        desktop_.notifier->notify(title, reason);
    };
    services_.start(std::make_unique<SchedulerService>(state_.db, state_.jobs, clock_, std::move(scheduler)));
    services_.start(std::make_unique<ReminderService>(state_.db, state_.reminders, *desktop_.notifier, clock_));
    auto backups = std::make_unique<backup::BackupService>(clock_, [] { return validated_data_dir(); });
    backups->before_pass = backup::retry_restore_cleanup;
    services_.start(std::move(backups));
    services_.start(std::make_unique<SyncLoop>([this]() -> SyncService& { return state_.sync.for_data_dir(validated_data_dir()); }));
}

void Shell::start_transport() {
    IpcServer::Options options;
    // Asks for the port of the last start, since the page's origin, and the local storage tied to
    // it, includes the port.
    options.preferred_port = saved_port();
    options.assets = embedded_ui_assets();
    options.on_call = [this](IpcCall call) { route_call(call); };
    options.on_thread_start = [this] { dispatcher_->prepare_lookups(); };
    // A person opening the printed URL by hand needs longer than a launched window.
    options.launch_validity_seconds = options_.headless ? 300 : 10;
    if (!options_.headless) options.on_stale_launch = [this] { renew_window_launch(); };
    server_ = std::make_unique<IpcServer>(std::move(options));
    server_->start();
}

// Each call gets its answer from one place: the plugin router for the prefix, the dispatcher for
// commands it knows, and the failure here for the rest.
void Shell::route_call(IpcCall& call) {
    if (PluginRouter::is_plugin_call(call.cmd)) {
        plugins_->handle(std::move(call));
        return;
    }
    if (!dispatcher_->dispatch(call)) call.reply(IpcReply::failure("Command " + call.cmd + " not found"));
}

void Shell::build_main_window() {
    BrowserWindowOptions options;
    options.url = server_->new_launch_url();
    try {
        // Without a database the bounds stay unset and the window opens all the same.
        options.bounds = state_.db.with_db([](Connection& c) { return read_window_geometry(c); });
    } catch (const DbNotInitialized&) {
    }
    // Taken after the database read, so that nobody waits for the window while this waits for the
    // database.
    std::lock_guard lock(window_mutex_);
    launch_renewals_ = 0;
    // Must come before open(): done afterwards, it could cancel the signal of a page that was
    // already listening. A window that is still open keeps its page, so the gate is left alone.
    if (!window_ || !window_->is_open()) page_events_.page_gone();
    // The window object is made once and reopened after a close, which keeps its on_closed
    // callback in place.
    if (!window_) {
        window_ = make_chromium_window((local_data_root() / "webview").string(),
                                       std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")
                                           ? std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")
                                           : "");
        window_->on_closed = [this](std::optional<WindowBounds> bounds) { on_window_closed(bounds); };
    }
    window_->open(options);
    window_->show_and_focus();
}

void Shell::show_main_window() {
    if (options_.headless) return;
    {
        // The scope ends before build_main_window, which locks the same mutex and would otherwise
        // deadlock.
        std::lock_guard lock(window_mutex_);
        if (window_ && window_->is_open()) {
            window_->show_and_focus();
            return;
        }
    }
    try {
        build_main_window();
    } catch (const std::exception& e) {
        log_line(std::string("[lifecycle] failed to recreate main window: ") + e.what());
    }
}

void Shell::bring_to_front() {
    {
        std::lock_guard lock(front_mutex_);
        // During set-up the wish is only noted, and setup() carries it out at its end. Later calls
        // clear it and go on at once.
        front_wanted_ = !set_up_;
        if (!set_up_) return;
    }
    show_main_window();
    // The browser's own request loses to focus-stealing rules when another program is
    // in front; the window manager grants ours.
    activate_main_window();
}

// Anyone on the machine can present a stale link, so the fresh one goes only to our own
// window, through its pipe, and only while that window has no connection: a connected
// page is never reloaded from outside.
void Shell::renew_window_launch() {
    if (server_->connection_count() > 0) return;
    // Does not wait for the lock, as build_main_window holds it while opening a window.
    std::unique_lock lock(window_mutex_, std::try_to_lock);
    // A window being opened gets a link of its own.
    if (!lock.owns_lock() || !window_ || !window_->is_open() || launch_renewals_ >= max_launch_renewals) return;
    // Counted before the attempt, so failed ones use up the limit too. After three, further stale
    // links are ignored until build_main_window resets the count.
    ++launch_renewals_;
    log_line("[lifecycle] the window's launch link had expired; giving it a fresh one");
    try {
        window_->navigate(server_->new_launch_url());
    } catch (const std::exception& e) {
        log_line(std::string("[lifecycle] no fresh launch link: ") + e.what());
    }
}

void Shell::activate_main_window() {
    if (!desktop_.activator) return;
    std::optional<int> pid;
    {
        // The id is copied under the lock and used after it, so the window is not locked during
        // the desktop's call.
        std::lock_guard lock(window_mutex_);
        if (window_) pid = window_->process_id();
    }
    if (pid) desktop_.activator->activate(*pid);
}

void Shell::handle_tray_menu(const std::string& id) {
    // Unknown ids do nothing, which includes the empty id of the menu's separator entry.
    if (id == "open") {
        show_main_window();
    } else if (id == "quick_capture") {
        bring_up_for_capture("quick-capture", nullptr);
    } else if (id == "quit") {
        quit(0);
    }
}

void Shell::on_window_closed(std::optional<WindowBounds> bounds) {
    // Runs even without bounds, so that later events are held for the next page. This callback
    // takes no window_mutex_, because handle_exit_request holds that while closing the window.
    page_events_.page_gone();
    if (!bounds) return;
    try {
        state_.db.with_db([&](Connection& c) { save_window_geometry(c, *bounds); });
    } catch (const std::exception&) {
    }
}

bool Shell::handle_exit_request() {
    // Without a quit request nothing is stopped, and run() goes back to waiting.
    if (!state_.quit_requested()) return false;
    state_.weixin.shutdown();  // cancels a waiting long poll at once
    services_.stop();
    state_.watcher.stop();
    if (hooks_.stop_background_work) hooks_.stop_background_work();
    {
        // The window closes while the database is still shared, so that on_window_closed can save
        // the geometry.
        std::lock_guard lock(window_mutex_);
        if (window_) window_->close();
    }
    // Taken out only after the services and the watcher have stopped. Empty when the database did
    // not open, and then there is nothing to close.
    if (std::optional<Connection> connection = state_.db.take_db()) {
        try {
            // Moves the write-ahead log into the database file and cuts the log to zero length. If
            // that fails, the handler below still closes the connection before logging.
            connection->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
            connection.reset();
        } catch (const std::exception& e) {
            connection.reset();
            log_line(std::string("[db] close failed: ") + e.what());
        }
    }
    return true;
}

}  // namespace qalo
