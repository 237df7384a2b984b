/*
 * Starts a Chromium browser on a socket pair, drives it with DevTools commands and reports when
 * the user closes it. open() spawns the process; a monitor thread then finds the page, records its
 * last normal bounds, carries out queued focus and navigation requests and notices when the page
 * or the process is gone. The pipe's callbacks just set flags and wake that thread. The fields
 * shared between threads sit under one mutex, which is not held during pipe calls, since the
 * callbacks need it too. Reaping belongs to the monitor until close() has stopped and joined it.
 */
#include "platform/browser_window.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/browser_launch.hpp"
#include "platform/devtools_pipe.hpp"
#include "util/os_error.hpp"

namespace qalo {

using nlohmann::json;

namespace {

using namespace std::chrono_literals;

// The monitor waits 100 ms between rounds while it knows no page and the browser is younger than
// 15 s, otherwise 2 s.
constexpr auto kPollInterval = 2s;
constexpr auto kHandshakeInterval = 100ms;
constexpr auto kHandshakePeriod = 15s;
constexpr auto kCallTimeout = 3s;

// Everything but cookies: dropping those would also drop the session cookie and
// lock the window out of the back end.
const char* const kStorageTypes =
    "local_storage,indexeddb,cache_storage,service_workers,websql,file_systems,shader_cache";
const char* const kNotOpen = "浏览器窗口已关闭";

json bounds_json(const WindowBounds& b) {
    return {{"left", b.x}, {"top", b.y}, {"width", b.width}, {"height", b.height}};
}

// Sizes are the browser's outer window frame in its window units, read and set
// alike, so that saved geometry comes back unchanged at the next start.
class ChromiumWindow final : public BrowserWindow {
public:
    ChromiumWindow(std::string user_data_dir, std::string extra_switches)
        : user_data_dir_(std::move(user_data_dir)), extra_switches_(std::move(extra_switches)) {}

    ~ChromiumWindow() override {
        close();
        // Reached when on_closed destroys the window: close() could not join the thread it runs
        // on, and a jthread still joinable here would try to join itself.
        if (monitor_.joinable() && monitor_.get_id() == std::this_thread::get_id()) monitor_.detach();
    }

    bool is_open() override {
        std::lock_guard lock(mutex_);
        // An ending or disconnected browser counts as closed though its process may still run, so
        // open() starts a new window instead of focusing one the user has already lost.
        return running_ && !closing_ && !ending_ && !disconnected_;
    }

    void open(const BrowserWindowOptions& options) override {
        if (is_open()) {
            show_and_focus();
            return;
        }
        // Unless called from on_closed, this waits until the old monitor has seen its browser end;
        // the new browser uses the same profile directory and the fields reset below.
        retire_previous();

        const char* chosen = std::getenv("QALO_BROWSER");
        const char* path_env = std::getenv("PATH");
        // getenv gives null for an unset variable and a string cannot be built from null, hence
        // the empty fallbacks.
        const auto executable = find_browser_executable(chosen ? chosen : "", path_env ? path_env : "");
        if (!executable)
            throw std::runtime_error("找不到可用的浏览器（chromium），请安装 chromium 或设置 QALO_BROWSER");
        std::error_code ec;
        std::filesystem::create_directories(user_data_dir_, ec);
        if (ec) throw std::runtime_error("无法创建浏览器配置目录: " + os_error_text(ec.value()));

        // SOCK_CLOEXEC keeps both ends out of processes started by exec, while copies made with
        // dup2 do not inherit the flag. A browser holding a copy of the host's end would never see
        // the connection close; for the same reason the host closes its copy of the child's end
        // after the spawn.
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("无法启动浏览器: " + os_error_text(errno));
        // ends[1] is closed by this call, so on failure only ends[0] is left to close.
        const int child_end = move_above_pipe_fds(ends[1]);
        if (child_end < 0) {
            // Saved first because close() may overwrite errno.
            const int error = errno;
            ::close(ends[0]);
            throw std::runtime_error("无法启动浏览器: " + os_error_text(error));
        }
        pid_t pid;
        try {
            pid = spawn_browser(*executable, chromium_arguments(options, user_data_dir_, extra_switches_,
                                                                ::geteuid() == 0),
                                child_end);
        } catch (...) {
            ::close(ends[0]);
            ::close(child_end);
            throw;
        }
        ::close(child_end);

        {
            // Reset before the pipe exists: its callbacks set some of these flags, and a reset
            // afterwards could erase a disconnect already noted.
            std::lock_guard lock(mutex_);
            pid_ = pid;
            reaped_ = false;
            running_ = true;
            closing_ = ending_ = disconnected_ = focus_wanted_ = event_seen_ = false;
            origin_ = url_origin(options.url);
            navigation_.clear();
            target_.clear();
            session_.clear();
            last_bounds_.reset();
            min_width_ = options.min_width;
            min_height_ = options.min_height;
        }
        try {
            auto pipe = std::make_shared<DevToolsPipe>(
                ends[0], [this] { note_disconnect(); }, [this](const json& event) { note_event(event); });
            {
                // Must come before the thread starts, as monitor() copies pipe_ once at its
                // beginning.
                std::lock_guard lock(mutex_);
                pipe_ = pipe;
            }
            monitor_ = std::jthread([this](std::stop_token stop) { monitor(stop); });
        } catch (const std::exception& e) {
            // The browser is already running, so it has to be ended and reaped; close() copes with
            // a pipe or monitor that was never made.
            close();
            throw std::runtime_error(std::string("无法启动浏览器: ") + e.what());
        }
    }

    void show_and_focus() override {
        std::shared_ptr<DevToolsPipe> pipe;
        std::string target;
        {
            std::lock_guard lock(mutex_);
            if (!running_ || closing_) return;
            if (target_.empty()) {
                // Not yet attached: the monitor does it once it knows the page.
                focus_wanted_ = true;
                wake_.notify_all();
                return;
            }
            // The copy keeps the pipe alive during the unlocked call even if close() takes pipe_
            // away meanwhile. It is not null here, since target_ is filled only by discover(),
            // which needs a pipe.
            pipe = pipe_;
            target = target_;
        }
        focus(*pipe, target);
    }

    // Asks the browser first, then returns whatever is recorded. The last bounds therefore remain
    // available after the window has closed, until the next open() resets them.
    std::optional<WindowBounds> bounds() override {
        std::shared_ptr<DevToolsPipe> pipe;
        std::string target;
        {
            std::lock_guard lock(mutex_);
            if (running_ && !closing_) {
                pipe = pipe_;
                target = target_;
            }
        }
        if (pipe && !target.empty()) {
            try {
                refresh(*pipe, target);
            } catch (const std::exception&) {
                // the last bounds seen still stand
            }
        }
        std::lock_guard lock(mutex_);
        return last_bounds_;
    }

    std::optional<int> process_id() override {
        std::lock_guard lock(mutex_);
        if (!running_ || closing_) return std::nullopt;
        return pid_;
    }

    // The two commands may run twice, because with_page_session() repeats its work from the start
    // on a fresh session when the known one fails. Clearing again does no harm.
    void clear_browsing_data() override {
        std::shared_ptr<DevToolsPipe> pipe;
        std::string origin, target, session;
        {
            std::lock_guard lock(mutex_);
            if (!running_ || closing_ || !pipe_) throw std::runtime_error(kNotOpen);
            pipe = pipe_;
            origin = origin_;
            target = target_;
            session = session_;
        }
        // Both commands belong to the page's session; the browser target refuses them.
        with_page_session(*pipe, target, session, [&](const std::string& on) {
            pipe->call("Storage.clearDataForOrigin", {{"origin", origin}, {"storageTypes", kStorageTypes}}, on);
            pipe->call("Network.clearBrowserCache", json::object(), on);
        });
    }

    // Holds one URL at most: a second call before the monitor has taken the first replaces it, and
    // an empty URL is dropped by navigate_now().
    void navigate(const std::string& url) override {
        std::lock_guard lock(mutex_);
        if (!running_ || closing_) return;
        navigation_ = url;
        wake_.notify_all();
    }

    void close() override {
        std::shared_ptr<DevToolsPipe> pipe;
        pid_t pid;
        {
            std::lock_guard lock(mutex_);
            // Set before the monitor is stopped, so that a monitor just finishing by itself finds
            // it and does not call on_closed.
            closing_ = true;
            wake_.notify_all();
        }
        stop_monitor();
        {
            std::lock_guard lock(mutex_);
            pipe = std::move(pipe_);
            // The monitor clears running_ once it has reaped the browser, so -1 means there is no
            // child left to end. That is also the case when on_closed calls close().
            pid = running_ ? pid_ : -1;
        }
        if (pid > 0) {
            if (pipe) {
                try {
                    pipe->call("Browser.close", json::object(), {}, 1s);
                } catch (const std::exception&) {
                    // the signals below still end it
                }
            }
            // The monitor is joined by now, so this thread may reap.
            end_child(pid, 3s);
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        pipe.reset();  // outside the lock: its reader thread may be waiting for it
    }

private:
    // The previous window's monitor and pipe, if it closed by itself.
    void retire_previous() {
        if (monitor_.joinable()) {
            if (monitor_.get_id() == std::this_thread::get_id()) monitor_.detach();  // open() from on_closed
            else monitor_.join();
        }
        // Declared before the lock and so destroyed after it is released: dropping the pipe under
        // the mutex could block on its reader thread, which may be waiting in a callback for that
        // mutex.
        std::shared_ptr<DevToolsPipe> old;
        std::lock_guard lock(mutex_);
        old.swap(pipe_);
    }

    void stop_monitor() {
        // A thread cannot join itself, so a call from on_closed returns here and leaves the
        // monitor to run out.
        if (!monitor_.joinable() || monitor_.get_id() == std::this_thread::get_id()) return;
        monitor_.request_stop();
        monitor_.join();
    }

    void note_disconnect() {
        std::lock_guard lock(mutex_);
        disconnected_ = true;
        wake_.notify_all();
    }

    // Does not check which page was destroyed. It only cuts the monitor's wait short; the next
    // round's refresh() finds out whether the window's own page is affected, and no command is
    // sent from the callback.
    void note_event(const json& event) {
        const auto method = event.find("method");
        if (method == event.end() || *method != "Target.targetDestroyed") return;
        std::lock_guard lock(mutex_);
        event_seen_ = true;
        wake_.notify_all();
    }

    // Reaps the browser if it has ended. Only the monitor, or close() once the
    // monitor is gone, calls this, so a reaped pid is never signalled.
    bool reap(pid_t pid) {
        // Once waitpid has collected the child, the system may give its number to another process,
        // so the result is remembered and the pid not used again.
        if (reaped_) return true;
        for (;;) {
            const pid_t rc = ::waitpid(pid, nullptr, WNOHANG);
            if (rc == 0) return false;
            if (rc < 0 && errno == EINTR) continue;
            reaped_ = true;  // ended, or not ours to wait for (ECHILD)
            return true;
        }
    }

    // Checks before looking at the clock, so a child that has already ended gives true even with a
    // zero limit. With 3 s it looks about 60 times, 50 ms apart.
    bool wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!reap(pid)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Escalates: with a grace of 3 s, SIGTERM goes out after 3 s and SIGKILL after about 5 s. The
    // last loop has no limit and returns only when the child is reaped.
    void end_child(pid_t pid, std::chrono::milliseconds grace) {
        if (wait_for_end(pid, grace)) return;
        ::kill(pid, SIGTERM);
        if (wait_for_end(pid, 2s)) return;
        ::kill(pid, SIGKILL);
        while (!wait_for_end(pid, 1s)) {
        }
    }

    // Runs `work` in the page's session, attaching first when none is known or the one
    // known ended with the page's process.
    void with_page_session(DevToolsPipe& pipe, std::string target, const std::string& session,
                           const std::function<void(const std::string&)>& work) {
        if (!session.empty()) {
            try {
                work(session);
                return;
            } catch (const std::runtime_error&) {
                // With the connection gone a new session cannot be attached either; otherwise the
                // failure is taken as a stale session and the code below attaches again.
                if (!pipe.connected()) throw;
            }
        }
        if (target.empty()) target = discover(pipe);
        if (target.empty()) throw std::runtime_error("找不到浏览器窗口的页面");
        const json attached = pipe.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
        const auto id = attached.find("sessionId");
        if (id == attached.end() || !id->is_string()) throw std::runtime_error("浏览器没有给出页面会话");
        {
            // Stored before the work runs, so later calls can reuse the session even if this work
            // fails.
            std::lock_guard lock(mutex_);
            session_ = id->get<std::string>();
        }
        work(id->get<std::string>());
    }

    void navigate_now(DevToolsPipe& pipe, const std::string& target) {
        std::string url, session;
        {
            std::lock_guard lock(mutex_);
            // Taken and cleared in one step under the lock: a failed load is not repeated, and a
            // URL queued from now on waits for the next round.
            url = std::exchange(navigation_, {});
            session = session_;
        }
        if (url.empty()) return;
        try {
            with_page_session(pipe, target, session,
                              [&](const std::string& on) { pipe.call("Page.navigate", {{"url", url}}, on, kCallTimeout); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[browser] page not reloaded: %s\n", e.what());
        }
    }

    // Finds the page by the origin of the launch URL and records it as target_. Returns an empty
    // string, leaving target_ as it was, when no page matches.
    std::string discover(DevToolsPipe& pipe) {
        std::string origin;
        {
            std::lock_guard lock(mutex_);
            origin = origin_;
        }
        const auto found = find_page_target(pipe.call("Target.getTargets", json::object(), {}, kCallTimeout), origin);
        if (!found) return {};
        std::lock_guard lock(mutex_);
        // A session belongs to one page, so it is dropped when the page found is a different one.
        if (target_ != *found) session_.clear();
        target_ = *found;
        return *found;
    }

    json refresh(DevToolsPipe& pipe, const std::string& target) {
        json window = pipe.call("Browser.getWindowForTarget", {{"targetId", target}}, {}, kCallTimeout);
        const auto bounds = window.find("bounds");
        if (bounds != window.end()) {
            // Without normal bounds in the answer, last_bounds_ keeps the earlier geometry, which
            // is what on_closed reports and focus() restores.
            if (const auto normal = normal_window_bounds(*bounds)) {
                std::lock_guard lock(mutex_);
                last_bounds_ = normal;
            }
        }
        return window;
    }

    void focus(DevToolsPipe& pipe, const std::string& target) {
        try {
            const json window = refresh(pipe, target);
            const json id = window.value("windowId", json());
            const json bounds = window.value("bounds", json::object());
            std::optional<WindowBounds> restore;
            std::uint32_t min_width, min_height;
            {
                std::lock_guard lock(mutex_);
                restore = last_bounds_;
                min_width = min_width_;
                min_height = min_height_;
            }
            // With a minimum of 1024x640, a normal window of 1240x720 is left alone, while one of
            // 900x700 is resized because its width falls short. A minimised window is first made
            // normal and then given its last known normal bounds, if there are any.
            if (bounds.value("windowState", "") == "minimized") {
                pipe.call("Browser.setWindowBounds", {{"windowId", id}, {"bounds", {{"windowState", "normal"}}}});
            } else if (const auto current = normal_window_bounds(bounds);
                       !current || (current->width >= min_width && current->height >= min_height)) {
                restore.reset();  // maximised, or normal and large enough: leave it be
            }
            if (restore) {
                pipe.call("Browser.setWindowBounds",
                          {{"windowId", id}, {"bounds", bounds_json(at_least(*restore, min_width, min_height))}});
            }
        } catch (const std::exception&) {
            // each step is best effort
        }
        try {
            pipe.call("Target.activateTarget", {{"targetId", target}});
        } catch (const std::exception&) {
        }
    }

    // The page went away while the browser still runs: another page may have taken
    // its place; with none left the window is gone, so the browser is asked to finish.
    void page_lost(DevToolsPipe& pipe) {
        {
            std::lock_guard lock(mutex_);
            target_.clear();
            session_.clear();
        }
        if (discover(pipe).empty()) finish(pipe);
    }

    // No page is left: the window is gone for the user, though the browser takes a while
    // to end, so a new window may be asked for at once.
    void finish(DevToolsPipe& pipe) {
        {
            // Set before the call, which may take a while or fail, so is_open() is already false
            // in the meantime.
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        pipe.call("Browser.close", json::object(), {}, kCallTimeout);
    }

    // `had_target` tells a browser still starting from one whose window is gone: finding no page
    // means waiting in the first case and finish() in the second.
    void poll_once(DevToolsPipe& pipe, bool had_target) {
        std::string target;
        {
            std::lock_guard lock(mutex_);
            target = target_;
        }
        if (target.empty()) {
            target = discover(pipe);
            if (target.empty()) {
                if (had_target) finish(pipe);
                return;
            }
            if (!had_target) {
                try {
                    pipe.call("Target.setDiscoverTargets", {{"discover", true}}, {}, kCallTimeout);
                } catch (const std::exception&) {
                    // without events the two-second poll still notices
                }
            }
        }
        try {
            refresh(pipe, target);
        } catch (const std::runtime_error&) {
            // A refused command on a live connection is taken as a lost page. Returning here,
            // before the requests are taken, leaves a pending focus or navigation queued for the
            // next page.
            if (pipe.connected()) page_lost(pipe);
            return;
        }
        bool wanted;
        {
            std::lock_guard lock(mutex_);
            wanted = std::exchange(focus_wanted_, false);
        }
        if (wanted) focus(pipe, target);
        navigate_now(pipe, target);
    }

    void monitor(std::stop_token stop) {
        const auto started = std::chrono::steady_clock::now();
        bool had_target = false;
        std::shared_ptr<DevToolsPipe> pipe;
        pid_t pid;
        {
            std::lock_guard lock(mutex_);
            pipe = pipe_;
            pid = pid_;
        }
        while (!stop.stop_requested()) {
            {
                std::lock_guard lock(mutex_);
                if (disconnected_) break;
                // Cleared before the poll, not after it, so an event arriving during the poll
                // still shortens the wait that follows.
                event_seen_ = false;
            }
            if (reap(pid)) break;
            try {
                poll_once(*pipe, had_target);
            } catch (const std::exception&) {
                // the browser is starting or going; the next round sees which
            }
            std::unique_lock lock(mutex_);
            // Stays true once set, even after page_lost() has cleared target_.
            had_target = had_target || !target_.empty();
            const auto interval =
                target_.empty() && std::chrono::steady_clock::now() - started < kHandshakePeriod ? kHandshakeInterval
                                                                                                  : kPollInterval;
            // A focus or navigation request ends the wait only when a page is known; otherwise a
            // request pending during startup would make each wait return at once and the loop
            // spin. Passing `stop` lets request_stop() end the wait too.
            wake_.wait_for(lock, stop, interval,
                           [&] {
                               return disconnected_ || event_seen_ ||
                                      ((focus_wanted_ || !navigation_.empty()) && !target_.empty());
                           });
        }
        if (stop.stop_requested()) return;  // close() takes over

        // The user closed the window: the browser is on its way out.
        end_child(pid, 3s);
        std::optional<WindowBounds> bounds;
        bool report;
        {
            std::lock_guard lock(mutex_);
            // Cleared before on_closed runs, so the handler may call open() again: it then sees no
            // open window and detaches this thread, which from here on works with its own locals.
            running_ = false;
            report = !closing_;
            bounds = last_bounds_;
        }
        if (report && on_closed) {
            // An exception leaving the thread's function would terminate the program.
            try {
                on_closed(bounds);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[browser] window close handler failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "[browser] window close handler failed\n");
            }
        }
    }

    const std::string user_data_dir_;
    const std::string extra_switches_;

    // Guards the fields from pid_ to min_height_ except the atomic reaped_, which reap() uses
    // without the lock.
    std::mutex mutex_;
    // The _any variant is needed for waiting with a stop token.
    std::condition_variable_any wake_;
    pid_t pid_ = -1;
    // True while there is no child to wait for.
    std::atomic<bool> reaped_{true};
    bool running_ = false, closing_ = false, ending_ = false, disconnected_ = false, focus_wanted_ = false,
         event_seen_ = false;
    std::shared_ptr<DevToolsPipe> pipe_;
    // Empty means unknown for target_ and session_, and nothing queued for navigation_.
    std::string origin_, target_, session_, navigation_;
    std::optional<WindowBounds> last_bounds_;
    std::uint32_t min_width_ = 0, min_height_ = 0;
    // Declared last and so destroyed first: its destructor joins the thread while the fields the
    // thread uses still exist.
    std::jthread monitor_;
};

}  // namespace

// Starts no process; that happens in open().
std::unique_ptr<BrowserWindow> make_chromium_window(std::string user_data_dir, std::string extra_switches) {
    return std::make_unique<ChromiumWindow>(std::move(user_data_dir), std::move(extra_switches));
}

}  // namespace qalo
