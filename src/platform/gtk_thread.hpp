#pragma once
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <glib.h>

#include "platform/desktop.hpp"

// Private to the GTK desktop facilities: the thread that owns GTK.
namespace qalo {

// GTK and its main loop on a thread of their own. Every facility holds a share; the
// thread ends when the last share is gone. All GTK calls go through post or call.
class GtkThread {
public:
    // The running GTK thread, started when there is none. Throws std::runtime_error
    // when GTK cannot start (no display).
    static std::shared_ptr<GtkThread> acquire();
    ~GtkThread();
    GtkThread(const GtkThread&) = delete;
    GtkThread& operator=(const GtkThread&) = delete;

    bool on_thread() const { return std::this_thread::get_id() == id_; }

    // Runs the task on the GTK thread later; an exception it throws is logged.
    void post(std::function<void()> task);

    // Runs the task on the GTK thread and waits for its result or exception.
    template <class F>
    std::invoke_result_t<F> call(F&& f) {
        using R = std::invoke_result_t<F>;
        if (on_thread()) return f();
        std::packaged_task<R()> task(std::forward<F>(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    // The product icon written to a file (appindicator and notifications take a
    // path); none when it could not be written. GTK thread only.
    const std::optional<std::string>& icon_path();

private:
    GtkThread();
    void run(std::promise<void>& ready);

    std::thread thread_;
    std::thread::id id_;
    GMainLoop* loop_ = nullptr;
    std::optional<std::optional<std::string>> icon_path_;
};

std::unique_ptr<Tray> make_gtk_tray(std::shared_ptr<GtkThread> gtk);
std::unique_ptr<Notifier> make_gtk_notifier(std::shared_ptr<GtkThread> gtk);
std::unique_ptr<Dialogs> make_gtk_dialogs(std::shared_ptr<GtkThread> gtk);
std::unique_ptr<GlobalShortcut> make_gtk_shortcut(std::shared_ptr<GtkThread> gtk);
std::unique_ptr<WindowActivator> make_gtk_activator(std::shared_ptr<GtkThread> gtk);

}  // namespace qalo
