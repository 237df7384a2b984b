/*
 * Puts a live server under the transport's tests and scripts its answers by command name. Served
 * starts the server with two embedded assets and passes each call to CallLog::handle, which
 * records it and then replies, throws or keeps the reply. The log's records sit behind one mutex,
 * so calls may arrive on another thread while the test reads them through calls, last and
 * wait_held.
 */
#pragma once
// A started IpcServer on a free port whose calls go to a CallLog, for the transport's
// tests (server_test.cpp, ws_session_test.cpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/server.hpp"
#include "util/json_writer.hpp"

namespace qalo::testing {

constexpr std::string_view index_html = "<!doctype html><title>Qalo</title>";
constexpr std::string_view app_js = "console.log('ready');";
constexpr EmbeddedFile test_assets[] = {{"index.html", index_html}, {"assets/app-1.js", app_js}};

// Tries the predicate before looking at the clock, so a condition that already holds returns true
// without a sleep. It then polls every 2 ms and gives up with false after 10 seconds.
template <class Pred>
inline bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What reached on_call. "hold" calls keep their reply for the test to answer later.
class CallLog {
public:
    void handle(IpcCall call) {
        {
            // The call is recorded before it is answered, so a test that has its reply also finds
            // the call counted. The scope ends before the branches below because "hold" locks the
            // same mutex again, which is not recursive.
            std::lock_guard lock(mutex_);
            seen_.push_back({call.cmd, call.bytes_payload});
        }
        if (call.cmd == "echo") {
            call.reply(IpcReply::result({{"cmd", call.cmd}, {"args", *call.args}}));
        } else if (call.cmd == "fail") {
            call.reply(IpcReply::failure("boom"));
        } else if (call.cmd == "refuse") {
            call.reply(IpcReply::failure(UserFailure{"works.title_required", {{"field", "标题"}}, "标题 不能为空"}));
        } else if (call.cmd == "text") {
            // The argument "json", answered as already written text.
            const std::string text = call.args->at("json").get<std::string>();
            call.reply(IpcReply::result_text(JsonText{JsonTextBuffer(text.begin(), text.end())}));
        } else if (call.cmd == "twice") {
            call.reply(IpcReply::result(1));
            call.reply(IpcReply::result(2));
        } else if (call.cmd == "throw") {
            throw std::runtime_error("kaput");
        } else if (call.cmd == "hold") {
            std::lock_guard lock(mutex_);
            held_.push_back(call.reply);
            changed_.notify_all();
        }
    }

    std::vector<ReplyFn> wait_held(std::size_t count) {
        std::unique_lock lock(mutex_);
        // A timeout is not an error here: the copy returned may hold fewer than `count` replies,
        // so callers check its size before indexing.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= count; });
        return held_;
    }

    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

    std::pair<std::string, bool> last() {
        std::lock_guard lock(mutex_);
        // Before the first call this is an empty command and false.
        return seen_.empty() ? std::pair<std::string, bool>{} : seen_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, bool>> seen_;
    std::vector<ReplyFn> held_;
};

// A started server on any free port whose calls go to `log`.
struct Served {
    explicit Served(int launch_validity_seconds = 10, std::uint16_t preferred_port = 0)
        : server(options(launch_validity_seconds, preferred_port)) {
        server.start();
    }

    IpcServer::Options options(int validity, std::uint16_t preferred_port) {
        IpcServer::Options o;
        o.preferred_port = preferred_port;
        o.assets = test_assets;
        o.on_call = [this](IpcCall call) { log.handle(std::move(call)); };
        o.launch_validity_seconds = validity;
        o.on_stale_launch = [this] { ++stale_launches; };
        return o;
    }

    std::string csp() const {
        const std::string port = std::to_string(server.port());
        return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
               "connect-src 'self' ws://127.0.0.1:" + port + " ws://localhost:" + port +
               "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
    }

    // The callbacks set in options() use the log and the counter, so both are declared before the
    // server: they exist when it starts and outlive it on destruction.
    CallLog log;
    std::atomic<int> stale_launches{0};
    IpcServer server;
};

}  // namespace qalo::testing
