#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qalo::testing {

inline constexpr std::chrono::milliseconds default_ipc_timeout{10000};

struct HttpReply {
    unsigned status = 0;  // 0 when the exchange itself failed
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequestOptions {
    std::string method = "GET";
    std::optional<std::string> host;  // default "127.0.0.1:<port>"
    bool omit_host = false;
    std::vector<std::pair<std::string, std::string>> headers;
};

// One HTTP/1.1 request to 127.0.0.1:<port> on a connection of its own.
HttpReply http_request(std::uint16_t port, const std::string& target, const HttpRequestOptions& options = {});

// What the WebSocket handshake sends; each header can be replaced or left out.
struct HandshakeOptions {
    std::optional<std::string> host;    // default "127.0.0.1:<port>"
    std::optional<std::string> origin;  // default "http://" + the Host sent
    std::optional<std::string> cookie;  // whole Cookie header; default the session kept by launch()
    bool omit_host = false;
    bool omit_origin = false;
    bool omit_cookie = false;
    std::string target = "/ipc";
};

// A window stand-in: trades a launch URL for the session cookie, then speaks the /ipc
// protocol. Frames are read on a thread of the client's own and queued in arrival order.
class IpcClient {
public:
    explicit IpcClient(std::uint16_t port);
    ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    // launch() then connect(); throws std::runtime_error when either is refused.
    static std::unique_ptr<IpcClient> connected(const std::string& launch_url);

    // GETs the launch URL and keeps the session token its Set-Cookie hands out.
    HttpReply launch(const std::string& launch_url);
    const std::string& session_token() const { return token_; }
    void set_session_token(std::string token) { token_ = std::move(token); }

    // The handshake's HTTP status: 101 when the socket is open, 0 when no answer came.
    unsigned try_connect(const HandshakeOptions& options = {});
    void connect(const HandshakeOptions& options = {});  // throws unless 101

    // Sends {"id", "cmd", "args"} and waits for the frame with that id; throws on timeout.
    nlohmann::json call(const std::string& cmd, const nlohmann::json& args,
                        std::chrono::milliseconds timeout = default_ipc_timeout);
    // Sends a call without waiting and returns its id.
    nlohmann::json send_call(const std::string& cmd, const nlohmann::json& args);
    // The first queued frame whose "id" equals `id` (null matches null); throws on timeout.
    nlohmann::json await_reply(const nlohmann::json& id, std::chrono::milliseconds timeout = default_ipc_timeout);
    // When the frame of the last reply `await_reply` took had come in, before the client
    // parsed it: a timing that leaves out this client's own work.
    std::chrono::steady_clock::time_point last_reply_arrival() const;
    // The next frame of any kind, or of event kind; nullopt on timeout.
    std::optional<nlohmann::json> next_message(std::chrono::milliseconds timeout = default_ipc_timeout);
    std::optional<nlohmann::json> next_event(std::chrono::milliseconds timeout = default_ipc_timeout);

    void send_text(std::string frame);
    void send_binary(std::string frame);

    // Waits until the server ends the socket; its close code (1006 without a close frame).
    std::optional<int> wait_closed(std::chrono::milliseconds timeout = default_ipc_timeout);
    bool is_open() const;
    // Closes the socket cleanly and waits for the server's answer.
    void close();

private:
    struct Impl;
    std::uint16_t port_;
    std::string token_;
    std::unique_ptr<Impl> impl_;
    long long next_id_ = 1;
};

}  // namespace qalo::testing
