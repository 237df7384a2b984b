/*
 * Runs the loopback server's life cycle and holds what its connections share. start() binds a
 * port, publishes the port-dependent settings, opens the gate in ServerState and only then
 * launches the single io thread that accepts sockets. Replies and events may begin on other
 * threads: they are serialised there into a frame, then posted through ServerState to the io
 * thread, which delivers them to the sockets. One mutex guards the nonces, session tokens,
 * connection table and gate. stop() shuts the gate first, then ends the connections from the io
 * thread and joins it.
 */
#include "ipc/server.hpp"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ipc/transport_detail.hpp"
#include "util/failure_json.hpp"
#include "util/memory.hpp"

namespace qalo {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace ipc_detail;

IpcReply IpcReply::result(Json value) {
    IpcReply reply;
    reply.value = std::make_shared<const ReplyJson>(std::move(value));
    return reply;
}

IpcReply IpcReply::result_text(JsonText json_text) {
    IpcReply reply;
    reply.text = std::make_shared<const JsonText>(std::move(json_text));
    return reply;
}

IpcReply IpcReply::failure(std::string text) {
    IpcReply reply;
    reply.ok = false;
    reply.error = std::move(text);
    return reply;
}

IpcReply IpcReply::failure(UserFailure failure) {
    IpcReply reply = IpcReply::failure(std::move(failure.text));
    reply.code = std::move(failure.code);
    reply.params = std::move(failure.params);
    return reply;
}

namespace ipc_detail {

namespace {

std::string dump(const auto& value) {
    // Text from files or models may hold broken UTF-8; replace rather than throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Folds only A to Z, so the result does not depend on the locale; bytes outside ASCII must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}


}  // namespace

std::string random_hex_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        // The high half goes first, so the byte 0xa7 becomes "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    // Wipes the raw bytes from the stack; a plain memset before return could be optimised away.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return out;
}

FramePtr reply_frame(const std::string& id_json, const IpcReply& reply) {
    auto frame = std::make_shared<OutFrame>();
    std::string& out = frame->head;
    out = "{\"id\":" + id_json;
    // Ready-made text wins over a tree when both are set. For id 7 the head is {"id":7,"ok": and
    // the tail is }, with the shared text between them, uncopied.
    if (reply.ok && reply.text) {
        out += ",\"ok\":";
        frame->body = reply.text;
        frame->tail = "}";
        return frame;
    }
    if (reply.ok) {
        out += ",\"ok\":";
        // A successful reply with neither text nor value still answers, as "ok":null.
        out += reply.value ? dump(*reply.value) : std::string("null");
    } else {
        out += ",\"error\":";
        out += dump(ReplyJson(reply.error));
        // "error" keeps the text for readers of old.
        if (!reply.code.empty()) out += ",\"failure\":" + dump(failure_json(reply.code, reply.params, reply.error));
    }
    out += '}';
    return frame;
}

// The event name is quoted and escaped here, but the payload is spliced in as it stands and must
// already be one JSON value. Event "tick" with payload {"n":1} gives
// {"event":"tick","payload":{"n":1}}.
FramePtr event_frame(const std::string& event, const std::string& payload_json) {
    auto frame = std::make_shared<OutFrame>();
    frame->head = "{\"event\":" + dump(ReplyJson(event)) + ",\"payload\":" + payload_json + "}";
    return frame;
}

// Demands the exact port in use. With port 8080, "LocalHost:8080" passes, while "localhost",
// ":8080" and "[::1]:8080" do not; the size test also keeps the substr offsets from wrapping below
// zero.
bool ServerState::host_allowed(std::string_view host) const {
    const std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || iequals(name, "localhost");
}

std::string ServerState::issue_nonce() {
    std::string nonce = random_hex_token();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // Each new nonce sweeps out the expired ones, so links nobody opened do not pile up. The >=
    // here mirrors the < in consume_nonce: at exactly launch_validity a nonce is too old in both.
    std::erase_if(nonces_, [&](const auto& entry) { return now - entry.second >= launch_validity; });
    nonces_.emplace(nonce, now);
    return nonce;
}

bool ServerState::consume_nonce(std::string_view nonce) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    const auto found = nonces_.find(std::string(nonce));
    if (found == nonces_.end()) return false;
    const bool young = now - found->second < launch_validity;
    // Lookup and erase share one lock, so of two requests racing with the same nonce only one can
    // find it.
    nonces_.erase(found);
    return young;
}

std::string ServerState::issue_session_token() {
    std::string token = random_hex_token();
    std::lock_guard lock(mutex_);
    // Nothing in this class removes a token, so a session stays valid as long as the ServerState
    // lives.
    tokens_.push_back(token);
    return token;
}

bool ServerState::session_valid(std::string_view token) const {
    std::lock_guard lock(mutex_);
    bool valid = false;
    for (const std::string& known : tokens_) {
        // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both sides. It takes constant time, and the loop goes on after a match, so the duration
        // does not tell which token matched or how far.
        if (known.size() == token.size() && CRYPTO_memcmp(known.data(), token.data(), token.size()) == 0) valid = true;
    }
    return valid;
}

std::uint64_t ServerState::add_connection(std::weak_ptr<Connection> connection, bool is_socket) {
    std::lock_guard lock(mutex_);
    // Ids start at 1, which leaves 0 free to mean "not registered" in a session and "in-process"
    // in IpcCall::origin.
    const std::uint64_t id = next_connection_++;
    connections_.emplace(id, Entry{std::move(connection), is_socket});
    return id;
}

void ServerState::remove_connection(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
}

std::size_t ServerState::socket_count() const {
    std::lock_guard lock(mutex_);
    // Once closed the count is 0 at once, even while entries wait for their connections to
    // deregister.
    if (ioc_ == nullptr) return 0;
    std::size_t count = 0;
    for (const auto& [id, entry] : connections_) count += entry.is_socket ? 1 : 0;
    return count;
}

bool ServerState::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ioc_ == nullptr) return false;
    // Queued under the lock, so close() cannot clear the pointer between the test and the use, and
    // each accepted task is queued before the final one stop() posts. net::post never runs the
    // task inside this call, so the task may take the mutex itself.
    net::post(*ioc_, std::move(task));
    return true;
}

void ServerState::open(net::io_context& ioc) {
    std::lock_guard lock(mutex_);
    ioc_ = &ioc;
}

// Only weak handles leave here, and the caller shuts the connections down without the lock,
// because a connection that ends calls remove_connection(), which takes the same mutex. Entries
// stay in the table until then.
std::vector<std::weak_ptr<Connection>> ServerState::close() {
    std::lock_guard lock(mutex_);
    ioc_ = nullptr;
    std::vector<std::weak_ptr<Connection>> all;
    for (const auto& [id, entry] : connections_) {
        if (!entry.is_socket) all.push_back(entry.connection);
    }
    for (const auto& [id, entry] : connections_) {
        if (entry.is_socket) all.push_back(entry.connection);
    }
    return all;
}

void ServerState::broadcast(FramePtr frame) {
    std::vector<std::weak_ptr<Connection>> sockets;
    {
        std::lock_guard lock(mutex_);
        if (ioc_ == nullptr) return;
        for (const auto& [id, entry] : connections_) {
            if (entry.is_socket) sockets.push_back(entry.connection);
        }
    }
    // Delivery happens outside the lock: `socket` may turn out to be the last owner, and its
    // destructor would then take the mutex again through remove_connection(). The windows share
    // one frame.
    for (const auto& weak : sockets) {
        if (auto socket = weak.lock()) socket->deliver(frame);
    }
}

ReplyFn make_reply(std::shared_ptr<ServerState> state, std::weak_ptr<Connection> socket, std::string id_json) {
    struct Pending {
        std::shared_ptr<ServerState> state;
        std::weak_ptr<Connection> socket;
        std::string id_json;
        std::atomic<bool> used{false};
    };
    // Shared because std::function copies its target: each copy of the reply must see the same
    // `used` flag.
    auto pending = std::make_shared<Pending>(std::move(state), std::move(socket), std::move(id_json));
    return [pending](IpcReply reply) {
        // The exchange picks one winner even between threads. It also covers a handler that
        // replies and then throws, where the session's catch block sends a second, failing reply
        // that ends here.
        if (pending->used.exchange(true)) return;
        try {
            // Serialising happens on the replying thread, so a large result does not hold up the
            // io thread.
            FramePtr frame = reply_frame(pending->id_json, reply);
            // A result tree is freed here, before the frame is written (and memory released).
            reply = IpcReply{};
            pending->state->post([socket = pending->socket, frame] {
                if (auto alive = socket.lock()) alive->deliver(frame);
            });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[ipc] reply dropped: %s\n", e.what());
        }
    };
}

}  // namespace ipc_detail

struct IpcServer::Impl {
    std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
    std::uint16_t preferred_port = 0;
    // Declared after `state`: pending handlers own connections that call back into it.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer retry{ioc};
    net::steady_timer release_memory{ioc};
    std::thread thread;
    std::function<void()> on_thread_start;
    bool started = false;
    bool stopped = false;

    void accept_next() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            // An accept may have completed just before stop() closed the acceptor, with its
            // handler still queued; the is_open() test catches that case, which carries no abort
            // code.
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec) {
                // Replies go out whole as soon as they are written; Nagle's wait for the
                // previous segment's acknowledgement would meet the window's delayed ACK.
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                start_http_session(state, std::move(socket));
                accept_next();
                return;
            }
            // Out of descriptors or the like: wait a little instead of spinning.
            std::fprintf(stderr, "[ipc] accept failed: %s\n", ec.message().c_str());
            retry.expires_after(std::chrono::milliseconds(200));
            retry.async_wait([this](boost::system::error_code wait_ec) {
                if (!wait_ec && acceptor.is_open()) accept_next();
            });
        });
    }

    // The first failing step leaves its error in `ec` and skips the rest. Closing afterwards
    // matters because an acceptor still open could not be opened again for start()'s second
    // attempt. Port 0 lets the system choose.
    bool try_bind(std::uint16_t port) {
        boost::system::error_code ec;
        const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            return false;
        }
        return true;
    }

    // glibc keeps what a long reply's tree freed in its heaps (a long list's text lives
    // on pages of its own, util/memory.hpp): hand it back once the windows fall quiet,
    // well after the reply went out.
    void release_memory_later(std::size_t frame_bytes) {
        if (frame_bytes < memory_release_frame_bytes) return;
        // Setting a new expiry cancels the pending wait, so each long frame restarts the delay.
        // Frames of 300 KB at 0 s and 0.6 s lead to one release at 1.6 s; a 100 KB frame in
        // between changes nothing.
        release_memory.expires_after(memory_release_delay);
        release_memory.async_wait([](boost::system::error_code ec) {
            if (!ec) release_free_memory();
        });
    }

    // A handler's exception leaves ioc.run() without stopping the context, so calling it again
    // carries on with the remaining handlers, no restart() needed. A normal return means the work
    // has run out and ends the thread.
    void run() {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[ipc] server loop: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "[ipc] server loop: unknown failure\n");
            }
        }
    }
};

IpcServer::IpcServer(Options options) : impl_(std::make_unique<Impl>()) {
    ServerState& state = *impl_->state;
    // The map holds views, not copies, so the embedded names and data must outlive the server. For
    // a duplicate name the first entry stays.
    for (const EmbeddedFile& file : options.assets) state.assets.emplace(file.name, file.data);
    state.on_call = std::move(options.on_call);
    state.launch_validity = std::chrono::seconds(options.launch_validity_seconds);
    state.on_stale_launch = std::move(options.on_stale_launch);
    impl_->preferred_port = options.preferred_port;
    impl_->on_thread_start = std::move(options.on_thread_start);
}

// The thread must be joined before Impl is destroyed, since destroying a joinable std::thread
// terminates the program; so would an exception leaving this destructor.
IpcServer::~IpcServer() {
    try {
        stop();
    } catch (...) {
    }
}

void IpcServer::start() {
    Impl& impl = *impl_;
    if (impl.started) throw std::runtime_error("the IPC server was already started");
    const bool bound = (impl.preferred_port != 0 && impl.try_bind(impl.preferred_port)) || impl.try_bind(0);
    if (!bound) throw std::runtime_error("cannot listen on 127.0.0.1");
    ServerState& state = *impl.state;
    // Read back from the socket, since the port is only known after binding when 0 was asked for.
    state.port = impl.acceptor.local_endpoint().port();
    const std::string port = std::to_string(state.port);
    state.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
        "connect-src 'self' ws://127.0.0.1:" + port + " ws://localhost:" + port +
        "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
    // The state can outlive Impl through pending replies, but this callback runs only from
    // handlers on the io thread, which stop() joins while Impl still exists.
    state.on_frame_written = [&impl](std::size_t bytes) { impl.release_memory_later(bytes); };
    // Set only after a successful bind, so a start() that could not listen may be tried again.
    impl.started = true;
    state.open(impl.ioc);
    // Queued before the thread exists, so run() finds work and does not return at once.
    impl.accept_next();
    impl.thread = std::thread([&impl, first = std::move(impl.on_thread_start)] {
        if (first) {
            try {
                first();
            } catch (...) {
            }
        }
        impl.run();
    });
}

// Does nothing before start() or on a second call, and `started` stays set, so a stopped server
// cannot start again. Must not be called on the server's own thread, which would be joining
// itself.
void IpcServer::stop() {
    Impl& impl = *impl_;
    if (!impl.started || impl.stopped) return;
    impl.stopped = true;
    auto connections = impl.state->close();
    // The gate is shut, so nothing else reaches the io thread; this last task ends every
    // connection and run() returns once their handlers have drained.
    net::post(impl.ioc, [&impl, connections = std::move(connections)] {
        boost::system::error_code ignored;
        impl.acceptor.close(ignored);
        // A pending timer counts as work and would keep run() from returning until it expired.
        impl.retry.cancel();
        impl.release_memory.cancel();
        for (const auto& weak : connections) {
            if (auto connection = weak.lock()) connection->shutdown();
        }
    });
    if (impl.thread.joinable()) impl.thread.join();
}

std::uint16_t IpcServer::port() const { return impl_->state->port; }

std::string IpcServer::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Each call issues a new nonce whose validity starts now. Call it after start(), as the port is 0
// until then.
std::string IpcServer::new_launch_url() { return origin() + "/launch?nonce=" + impl_->state->issue_nonce(); }

// The payload is serialised once, on the calling thread, whatever the number of windows. Before
// start() or after stop() the post is refused and the event is dropped.
void IpcServer::emit(const std::string& event, const Json& payload) {
    FramePtr frame = event_frame(event, dump(payload));
    std::weak_ptr<ServerState> weak = impl_->state;
    impl_->state->post([weak, frame] {
        if (auto state = weak.lock()) state->broadcast(frame);
    });
}

// Counts WebSockets only, including those still in their handshake; plain HTTP connections are
// left out.
std::size_t IpcServer::connection_count() const { return impl_->state->socket_count(); }

}  // namespace qalo
