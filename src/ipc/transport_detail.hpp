#pragma once
// Pieces shared by the transport's own files (server.cpp, http_session.cpp,
// ws_session.cpp); keeps Beast out of everything else.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ipc/server.hpp"
#include "util/json_writer.hpp"

namespace qalo::ipc_detail {

// Follow the header's choice of JSON type for calls and replies.
using CallJson = std::remove_const_t<decltype(IpcCall::args)::element_type>;
using ReplyJson = std::remove_const_t<decltype(IpcReply::value)::element_type>;

inline constexpr std::string_view session_cookie_name = "qalo_session";
inline constexpr std::size_t max_message_bytes = 16u * 1024u * 1024u;
inline constexpr int max_call_nesting = 128;
// After a frame of at least this many bytes, the allocator's free memory goes back to
// the system once no such frame was written for a while (a burst of long lists keeps
// reusing it meanwhile).
inline constexpr std::size_t memory_release_frame_bytes = 256u * 1024u;
inline constexpr auto memory_release_delay = std::chrono::seconds(1);

// One outgoing text frame: `head`, then `*body` when set, then `tail`. A reply written
// as text keeps its body apart, so the wire never copies it.
struct OutFrame {
    std::string head;
    std::shared_ptr<const JsonText> body;
    std::string tail;
};
using FramePtr = std::shared_ptr<const OutFrame>;

// An HTTP connection or a WebSocket, as the server's bookkeeping sees it.
class Connection {
public:
    virtual ~Connection() = default;
    // Ends the connection promptly; runs on the io thread.
    virtual void shutdown() = 0;
    // Queues a text frame; runs on the io thread. HTTP connections ignore it.
    virtual void deliver(FramePtr frame) = 0;
};

// State every connection of one server shares. Whatever sits under `mutex` may be
// touched from any thread; the rest is fixed once the server listens.
class ServerState : public std::enable_shared_from_this<ServerState> {
public:
    std::unordered_map<std::string_view, std::string_view> assets;
    std::function<void(IpcCall)> on_call;
    std::chrono::seconds launch_validity{10};
    std::function<void()> on_stale_launch;
    std::uint16_t port = 0;
    std::string content_security_policy;
    // Runs on the io thread after each frame is written, with the frame's payload size.
    std::function<void(std::size_t)> on_frame_written;

    bool host_allowed(std::string_view host) const;

    std::string issue_nonce();
    // True once for a nonce issued here and still young; the nonce is spent either way.
    bool consume_nonce(std::string_view nonce);
    std::string issue_session_token();
    bool session_valid(std::string_view token) const;

    std::uint64_t add_connection(std::weak_ptr<Connection> connection, bool is_socket);
    void remove_connection(std::uint64_t id);
    std::size_t socket_count() const;

    // Runs `task` on the io thread; false once the server has stopped (the task is dropped).
    bool post(std::function<void()> task);
    // Opens the gate for post(); `ioc` must outlive close().
    void open(boost::asio::io_context& ioc);
    // Shuts the gate and hands back every connection still known, sockets last.
    std::vector<std::weak_ptr<Connection>> close();
    void broadcast(FramePtr frame);

private:
    struct Entry {
        std::weak_ptr<Connection> connection;
        bool is_socket;
    };

    mutable std::mutex mutex_;
    boost::asio::io_context* ioc_ = nullptr;  // set while open
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> nonces_;
    std::vector<std::string> tokens_;
    std::unordered_map<std::uint64_t, Entry> connections_;
    std::uint64_t next_connection_ = 1;
};

// 32 random bytes as 64 lower-case hexadecimal digits. Throws std::runtime_error.
std::string random_hex_token();

// {"id": <id>, "ok": <value>} or {"id": <id>, "error": <text>}; `id_json` is already serialised.
FramePtr reply_frame(const std::string& id_json, const IpcReply& reply);
FramePtr event_frame(const std::string& event, const std::string& payload_json);

// The reply of one call: the first use sends, later ones are ignored, a gone socket drops it.
ReplyFn make_reply(std::shared_ptr<ServerState> state, std::weak_ptr<Connection> socket, std::string id_json);

// Serves one accepted TCP connection.
void start_http_session(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket);

}  // namespace qalo::ipc_detail
