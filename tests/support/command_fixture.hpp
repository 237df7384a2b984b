/*
 * Runs commands in tests through the dispatcher and the real command and job tables, with fake
 * desktop services behind them. `invoke` queues a call and blocks until its reply arrives, while
 * jobs report back by emitting events into the fake handle. Construction and shutdown order
 * matter, because worker threads use the state and the handle until they are stopped.
 */
#pragma once
#include <future>
#include <mutex>
#include <span>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "commands/command_table.hpp"
#include "commands/job_table.hpp"
#include "db/connection.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/server.hpp"
#include "platform/autostart.hpp"
#include "platform/credentials_memory.hpp"
#include "platform/desktop.hpp"
#include "platform/opener.hpp"
#include "storage/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/json_writer.hpp"

namespace qalo::testing {

class FakeAutostart : public Autostart {
public:
    bool enabled() override { return on; }
    // A failing write throws before `on` changes, so `enabled` keeps reporting the earlier value.
    void write(bool value) override {
        if (fail) throw std::runtime_error("无法写入自启动项: Permission denied (os error 13)");
        on = value;
    }
    bool on = false;
    bool fail = false;
};

class FakeAppHandle : public AppHandle {
public:
    // Jobs emit from their own threads.
    void emit(const std::string& event, const Json& payload) override {
        std::lock_guard lock(events_mutex);
        events.emplace_back(event, payload);
    }
    // Returns a copy taken under the lock, so a test can read it while jobs go on emitting.
    std::vector<std::pair<std::string, Json>> emitted() {
        std::lock_guard lock(events_mutex);
        return events;
    }
    Opener& opener() override { return opener_; }
    Autostart& autostart() override { return autostart_; }
    Notifier& notifier() override { return notifier_; }
    CredentialStore& credentials() override { return credentials_; }
    // Fails until a test sets `window_open`; `cleared` counts the successful calls only.
    void clear_main_window_data() override {
        if (!window_open) throw CommandError("主窗口不存在");
        ++cleared;
    }
    void quit(int code) override { quit_code = code; }

    RecordingOpener opener_;
    FakeAutostart autostart_;
    RecordingNotifier notifier_;
    MemoryCredentialStore credentials_;
    bool window_open = false;
    int cleared = 0;
    // Empty until `quit` is called, which tells no exit from an exit with code 0.
    std::optional<int> quit_code;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, Json>> events;
};

// A migrated database in a temporary data directory and the real dispatcher.
class CommandFixture {
public:
    explicit CommandFixture(bool with_database = true) {
        if (with_database) state.db.set_db(open_database(database_path()));
        install_jobs(commands::job_table());
    }
    // Work has to end here, before the members go: `app` is declared after `state` and so
    // destroyed before it, while finishing jobs still emit into `app`.
    ~CommandFixture() {
        state.weixin.shutdown();  // its tasks call into `app`
        dispatcher.stop();
        state.jobs.wait_idle();
    }

    // The callback captures the fixture, so jobs must not outlive it; the event's payload is the
    // job's id.
    void install_jobs(std::span<const JobSpec> table) {
        state.jobs.install(table, context, [this](std::int64_t id) { app.emit("ai-job-finished", id); });
    }

    // {"ok": result} or {"error": text}, as the window receives it.
    Json invoke(const std::string& cmd, Json args = Json::object()) {
        // Shared with the reply callback, so the promise stays alive while `set_value` is still
        // returning on another thread.
        auto done = std::make_shared<std::promise<IpcReply>>();
        IpcCall call;
        call.cmd = cmd;
        call.args = std::make_shared<const Json>(std::move(args));
        call.reply = [done](IpcReply reply) { done->set_value(std::move(reply)); };
        if (!dispatcher.dispatch(call)) return Json{{"error", "Command " + cmd + " not found"}};
        // Waits without a time limit, so a dispatched command must reply, and only once: a second
        // `set_value` would throw.
        IpcReply reply = done->get_future().get();
        if (!reply.ok) return Json{{"error", reply.error}};
        return Json{{"ok", result_of(reply)}};
    }

    // A successful reply's result, whether it came as a tree or as text.
    static Json result_of(const IpcReply& reply) {
        return reply.text ? Json::parse(reply.text->view()) : *reply.value;
    }

    template <typename F>
    auto db(F&& step) {
        return state.db.with_db(std::forward<F>(step));
    }

    // Declared first so that the temporary directories are in place before `database_path` is
    // asked, and are removed last.
    TestEnvironment env;
    AppState state;
    FakeAppHandle app;
    CommandContext context{state, app};
    // Reads go through read-only connections as in the program: a read command that writes fails here.
    Dispatcher dispatcher{commands::command_table(), context, 4,
                          [this](const std::function<void()>& work) { state.db.as_reader(work); }};
};

}  // namespace qalo::testing
