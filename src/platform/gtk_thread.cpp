#include "platform/gtk_thread.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <stdexcept>

#include "platform/desktop_module.hpp"
#include "util/embedded.hpp"

namespace qalo {

std::span<const EmbeddedFile> embedded_tray_icon();

namespace {

// GTK allows one owning thread per process: a new one starts only after the last has
// stopped, which is some time after its last share expired.
std::mutex running_mutex;
std::condition_variable stopped;
std::weak_ptr<GtkThread> running;
const GtkThread* current = nullptr;

gboolean run_task(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    try {
        (*task)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[gtk] %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[gtk] unknown failure in a GTK task\n");
    }
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A folder only this user can use: the runtime dir, else a private one in the temp dir.
std::filesystem::path private_dir() {
    namespace fs = std::filesystem;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::is_directory(runtime)) return fs::path(runtime) / "qalo-desktop";
    return fs::temp_directory_path() / ("qalo-desktop-" + std::to_string(getuid()));
}

std::optional<std::string> write_icon() {
    auto icon = embedded_tray_icon();
    if (icon.empty()) return std::nullopt;
    const auto dir = private_dir();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // In a shared temp dir someone else may have put the folder there first.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return std::nullopt;
    const auto path = dir / "tray-icon.png";
    // GLib's writer: a temporary beside the target, synced, then renamed over it.
    const std::string_view bytes = icon.front().data;
    GError* error = nullptr;
    if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error)) {
        std::fprintf(stderr, "[gtk] tray icon not written: %s\n", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return std::nullopt;
    }
    return path.string();
}

}  // namespace

std::shared_ptr<GtkThread> GtkThread::acquire() {
    std::unique_lock lock(running_mutex);
    for (;;) {
        if (auto alive = running.lock()) return alive;
        if (!current) break;
        stopped.wait(lock);
    }
    std::shared_ptr<GtkThread> started(new GtkThread);
    running = started;
    current = started.get();
    return started;
}

GtkThread::GtkThread() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    try {
        started.get();
    } catch (...) {
        thread_.join();
        throw;
    }
}

GtkThread::~GtkThread() {
    GMainLoop* loop = loop_;
    if (on_thread()) {
        // The last share was dropped by a task on the loop itself: it cannot be joined.
        g_main_loop_quit(loop);
        thread_.detach();
    } else {
        post([loop] { g_main_loop_quit(loop); });
        thread_.join();
    }
    std::lock_guard lock(running_mutex);
    current = nullptr;
    stopped.notify_all();
}

void GtkThread::run(std::promise<void>& ready) {
    id_ = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_exception(std::make_exception_ptr(std::runtime_error("GTK 不可用：无法打开显示")));
        return;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    loop_ = loop;
    ready.set_value();
    g_main_loop_run(loop);
    // `this` may already be destroyed here (see the destructor); only locals from now on.
    g_main_loop_unref(loop);
}

void GtkThread::post(std::function<void()> task) {
    // g_idle_add rather than g_main_context_invoke: invoke would run the task right here
    // when the loop does not own the context at that moment.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
}

const std::optional<std::string>& GtkThread::icon_path() {
    if (!icon_path_) icon_path_ = write_icon();
    return *icon_path_;
}

}  // namespace qalo

extern "C" __attribute__((visibility("default"))) bool qalo_gtk_desktop(qalo::DesktopFacilities& facilities,
                                                                        std::string& error) noexcept {
    using namespace qalo;
    try {
        auto gtk = GtkThread::acquire();
        facilities.tray = make_gtk_tray(gtk);
        facilities.notifier = make_gtk_notifier(gtk);
        facilities.dialogs = make_gtk_dialogs(gtk);
        facilities.shortcut = make_gtk_shortcut(gtk);
        facilities.activator = make_gtk_activator(gtk);
        return true;
    } catch (const std::exception& e) {
        facilities = {};
        error = e.what();
    } catch (...) {
        facilities = {};
        error = "GTK 不可用";
    }
    return false;
}
