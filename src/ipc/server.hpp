#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "util/json.hpp"

#include "util/coded_error.hpp"
#include "util/embedded.hpp"

namespace qalo {

// One answer to one call: a result, or an error text (with the code of its condition
// and the values it names, when it has one).
struct JsonText;

struct IpcReply {
    bool ok = true;
    std::string error;
    std::string code;  // empty: the failure has its text alone
    ErrorParams params;
    std::shared_ptr<const Json> value;     // the result when ok
    std::shared_ptr<const JsonText> text;  // or, when set, the result already as JSON text

    static IpcReply result(Json value);
    // `json_text` must hold one JSON value; the wire sends it as it is.
    static IpcReply result_text(JsonText json_text);
    static IpcReply failure(std::string text);
    static IpcReply failure(UserFailure failure);
};

// Called at most once, from any thread; a call whose socket is gone drops its reply.
using ReplyFn = std::function<void(IpcReply)>;

struct IpcCall {
    std::string cmd;
    std::shared_ptr<const Json> args;  // the arguments object (or any JSON value)
    bool bytes_payload = false;
    ReplyFn reply;
    std::uint64_t origin = 0;  // the window's socket; 0 for calls made in-process
};

// The loopback HTTP/1.1 + WebSocket server between the program and its window.
// Serves the stored assets, trades a one-time launch URL for a session cookie, and
// carries calls and events over the WebSocket at /ipc.
class IpcServer {
public:
    struct Options {
        std::uint16_t preferred_port = 0;      // used when free, else any free port
        std::span<const EmbeddedFile> assets;  // "index.html", "assets/…"
        std::function<void(IpcCall)> on_call;  // runs on the server's thread; must not block
        std::function<void()> on_thread_start;  // runs first on the server's thread
        int launch_validity_seconds = 10;
        // A launch link came back spent, expired or unknown from a browser without a
        // session. Only says that it happened: whoever may hand out a new link decides
        // whether to. Runs on the server's thread; must not block.
        std::function<void()> on_stale_launch;
    };

    explicit IpcServer(Options options);
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Binds 127.0.0.1 and starts serving on a thread of its own; a second after the last
    // long frame written, the allocator's free memory goes back to the system. Throws
    // std::runtime_error.
    void start();
    // Closes every socket and stops the thread.
    void stop();

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // A fresh one-time launch URL: "<origin>/launch?nonce=<random>".
    std::string new_launch_url();
    // Sends {"event", "payload"} to every connected window.
    void emit(const std::string& event, const Json& payload);
    std::size_t connection_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qalo
