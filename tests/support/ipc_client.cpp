/*
 * Speaks HTTP and WebSocket to a server on loopback and offers blocking calls on top of
 * asynchronous I/O. A plain request runs its own short-lived io_context on the caller's thread,
 * while a client keeps one running on a second thread. Socket work is posted to that thread;
 * frames come back through an inbox guarded by a mutex, and a condition variable wakes the waiting
 * caller. A session token, from launch() or set by hand, has to be in place before connecting if
 * the handshake is to carry its cookie.
 */
#include "support/ipc_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace qalo::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

tcp::endpoint loopback(std::uint16_t port) { return {net::ip::make_address_v4("127.0.0.1"), port}; }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string default_host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// "http://127.0.0.1:1234/launch?nonce=…" -> ("127.0.0.1:1234", 1234, "/launch?nonce=…")
struct Url {
    std::string authority;
    std::uint16_t port = 0;
    std::string target;
};

Url split_url(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) throw std::runtime_error("not a URL: " + url);
    const std::size_t slash = url.find('/', scheme + 3);
    Url out;
    out.authority = url.substr(scheme + 3, slash == std::string::npos ? std::string::npos : slash - scheme - 3);
    out.target = slash == std::string::npos ? "/" : url.substr(slash);
    const std::size_t colon = out.authority.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("URL without a port: " + url);
    out.port = static_cast<std::uint16_t>(std::stoi(out.authority.substr(colon + 1)));
    return out;
}

}  // namespace

// Only the wanted name is lowered here; the stored names must be in lower case already, as
// http_request leaves them. Of repeated headers the first one wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    const std::string wanted = lower(std::string(name));
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return std::nullopt;
}

// Connect, write and read are chained callbacks, and run() returns once the chain ends. A failure
// at any step leaves the chain early, so the reply keeps status 0 and nothing of a partly read
// body.
HttpReply http_request(std::uint16_t port, const std::string& target, const HttpRequestOptions& options) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    beast::flat_buffer buffer;
    http::request<http::string_body> req{http::string_to_verb(options.method), target, 11};
    if (!options.omit_host) req.set(http::field::host, options.host.value_or(default_host(port)));
    // insert() adds a field without replacing one of the same name, so a test can send duplicates,
    // even a second Host.
    for (const auto& [name, value] : options.headers) req.insert(name, value);
    req.prepare_payload();
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A reply to HEAD may declare a length but carries no body; without this the parser would wait
    // for one.
    parser.skip(req.method() == http::verb::head);

    HttpReply out;
    // One deadline covers all three steps, as it is not renewed between them.
    stream.expires_after(default_ipc_timeout);
    stream.async_connect(loopback(port), [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, req, [&](beast::error_code write_ec, std::size_t) {
            if (write_ec) return;
            http::async_read(stream, buffer, parser, [&](beast::error_code read_ec, std::size_t) {
                if (read_ec) return;
                const auto& res = parser.get();
                out.status = res.result_int();
                out.body = res.body();
                for (const auto& field : res) {
                    out.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
                }
            });
        });
    });
    ioc.run();
    return out;
}

// The stream, its read buffer and the outbox belong to the io thread. The mutex guards what
// callers read: inbox, arrivals, last_reply_arrival, open and close_code.
struct IpcClient::Impl {
    net::io_context ioc;
    // Keeps run() from returning while no operation is pending, such as before the first connect.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    std::optional<websocket::stream<beast::tcp_stream>> ws;
    websocket::response_type handshake_response;
    beast::flat_buffer buffer;
    std::deque<std::pair<std::string, bool>> outbox;  // io thread only
    bool writing = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<json> inbox;
    // When each reply's frame had come in whole, before it was parsed, by its id's text.
    std::map<std::string, std::chrono::steady_clock::time_point> arrivals;
    std::chrono::steady_clock::time_point last_reply_arrival;
    bool open = false;
    std::optional<int> close_code;
    // Declared last, so the members above exist before the thread starts using them.
    std::thread thread;

    Impl() : thread([this] { ioc.run(); }) {}

    // The socket is closed on the io thread, which makes pending reads and writes finish with an
    // error. With the guard gone run() can then return, and the join ensures no handler outlives
    // the members.
    ~Impl() {
        net::post(ioc, [this] {
            if (ws) {
                beast::error_code ignored;
                beast::get_lowest_layer(*ws).socket().close(ignored);
            }
        });
        work.reset();
        thread.join();
    }

    // Reads one message and starts the next read from its own handler, so there is never more than
    // one read pending. An error ends the chain and wakes all waiters.
    void read_next() {
        ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lock(mutex);
            if (ec) {
                open = false;
                close_code = ec == websocket::error::closed ? static_cast<int>(ws->reason().code) : 1006;
                changed.notify_all();
                return;
            }
            const auto arrived = std::chrono::steady_clock::now();
            // Parsing without exceptions turns a malformed frame into a discarded value that is
            // still queued: next_message() can return it, while the searches by id or event pass
            // over it.
            inbox.push_back(json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
            // The dumped text keeps types apart: the number 7 gives 7, the string gives "7" with
            // its quotes.
            if (inbox.back().is_object() && inbox.back().contains("id")) arrivals[inbox.back()["id"].dump()] = arrived;
            // Without this the next message would be appended to this one.
            buffer.consume(buffer.size());
            changed.notify_all();
            read_next();
        });
    }

    // Sends the outbox one message at a time, since a stream allows a single write in progress.
    // Without a socket the frames stay queued until a later send tries again.
    void write_next() {
        if (outbox.empty() || !ws) {
            writing = false;
            return;
        }
        writing = true;
        ws->binary(outbox.front().second);
        // The write refers to the string inside the deque, so the entry is popped only on
        // completion; adding entries at the back doesn't move it.
        ws->async_write(net::buffer(outbox.front().first), [this](beast::error_code ec, std::size_t) {
            outbox.pop_front();
            // After a failed write the remaining frames are dropped.
            if (ec) outbox.clear();
            write_next();
        });
    }

    // The predicate runs under the lock and waiting ends at its first true, so it may take a frame
    // out of the inbox as it succeeds.
    template <class Pred>
    bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Pred pred) {
        return changed.wait_for(lock, timeout, pred);
    }
};

IpcClient::IpcClient(std::uint16_t port) : port_(port), impl_(std::make_unique<Impl>()) {}

IpcClient::~IpcClient() = default;

std::unique_ptr<IpcClient> IpcClient::connected(const std::string& launch_url) {
    auto client = std::make_unique<IpcClient>(split_url(launch_url).port);
    const HttpReply reply = client->launch(launch_url);
    if (client->session_token().empty()) {
        throw std::runtime_error("launch refused with status " + std::to_string(reply.status));
    }
    client->connect();
    return client;
}

// The Host header repeats the URL's authority, though the connection itself goes to 127.0.0.1.
HttpReply IpcClient::launch(const std::string& launch_url) {
    const Url url = split_url(launch_url);
    HttpRequestOptions options;
    options.host = url.authority;
    HttpReply reply = http_request(url.port, url.target, options);
    const std::string prefix = "qalo_session=";
    if (const auto cookie = reply.header("set-cookie"); cookie && cookie->starts_with(prefix)) {
        // For "qalo_session=abc; Path=/" the prefix is 13 long and the semicolon is at 16, which
        // leaves "abc". Without a semicolon the rest of the header is taken.
        token_ = cookie->substr(prefix.size(), cookie->find(';') - prefix.size());
    }
    return reply;
}

// Builds a new stream on the io thread and blocks until the handlers fulfil the promise, so it
// must not be called from that thread. Frames still in the inbox from an earlier connection are
// kept.
unsigned IpcClient::try_connect(const HandshakeOptions& options) {
    if (is_open()) throw std::runtime_error("the client is already connected");
    const std::string host = options.host.value_or(default_host(port_));
    std::optional<std::string> cookie = options.cookie;
    if (!cookie && !token_.empty()) cookie = "qalo_session=" + token_;
    // The default follows the Host value, so replacing only the host still gives a matching
    // origin.
    const std::optional<std::string> origin = options.origin.value_or("http://" + host);

    auto done = std::make_shared<std::promise<unsigned>>();
    Impl& impl = *impl_;
    net::post(impl.ioc, [&impl, done, options, host, cookie, origin, port = port_] {
        impl.ws.emplace(impl.ioc);
        impl.ws->auto_fragment(false);
        impl.ws->write_buffer_bytes(1 << 20);  // large test messages go out in a few writes
        // The decorator edits the handshake request after Beast has filled it in, which is why
        // Host can be erased here.
        impl.ws->set_option(websocket::stream_base::decorator([options, host, cookie, origin](websocket::request_type& req) {
            if (options.omit_host) req.erase(http::field::host);
            else req.set(http::field::host, host);
            if (!options.omit_origin && origin) req.set(http::field::origin, *origin);
            if (!options.omit_cookie && cookie) req.set(http::field::cookie, *cookie);
        }));
        auto& layer = beast::get_lowest_layer(*impl.ws);
        layer.expires_after(default_ipc_timeout);
        layer.async_connect(loopback(port), [&impl, done, host, target = options.target](beast::error_code ec) {
            if (ec) return done->set_value(0);
            impl.ws->async_handshake(impl.handshake_response, host, target, [&impl, done](beast::error_code hs_ec) {
                // The deadline was for connecting and the handshake; left in place, it would end
                // an idle connection.
                beast::get_lowest_layer(*impl.ws).expires_never();
                if (hs_ec) return done->set_value(impl.handshake_response.result_int());
                {
                    std::lock_guard lock(impl.mutex);
                    // Set before the promise, so is_open() already holds when the caller sees 101.
                    impl.open = true;
                    impl.close_code.reset();
                }
                impl.read_next();
                done->set_value(101);
            });
        });
    });
    return done->get_future().get();
}

void IpcClient::connect(const HandshakeOptions& options) {
    const unsigned status = try_connect(options);
    if (status != 101) throw std::runtime_error("WebSocket refused with status " + std::to_string(status));
}

json IpcClient::send_call(const std::string& cmd, const json& args) {
    const json id = next_id_++;
    send_text(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return id;
}

json IpcClient::call(const std::string& cmd, const json& args, std::chrono::milliseconds timeout) {
    return await_reply(send_call(cmd, args), timeout);
}

// Takes out only the matching frame and leaves the others in order: with an event, id 2 and id 1
// queued, waiting for 1 removes the third. Replies queued before the socket closed can still be
// taken.
json IpcClient::await_reply(const json& id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    std::optional<json> found;
    const auto take = [&] {
        for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
            if (it->is_object() && it->contains("id") && (*it)["id"] == id) {
                found = std::move(*it);
                impl_->inbox.erase(it);
                if (const auto arrived = impl_->arrivals.find(id.dump()); arrived != impl_->arrivals.end()) {
                    impl_->last_reply_arrival = arrived->second;
                    impl_->arrivals.erase(arrived);
                }
                return true;
            }
        }
        // A closed socket ends the wait early with nothing found, which throws just as a timeout
        // does.
        return !impl_->open;
    };
    impl_->wait_for(lock, timeout, take);
    if (!found) throw std::runtime_error("no reply for id " + id.dump());
    return *found;
}

std::chrono::steady_clock::time_point IpcClient::last_reply_arrival() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_reply_arrival;
}

std::optional<json> IpcClient::next_message(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || !impl_->open; })) return std::nullopt;
    // Reached when the socket is closed and the inbox drained.
    if (impl_->inbox.empty()) return std::nullopt;
    json frame = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return frame;
}

// Replies met on the way stay queued for await_reply(). A closed socket without a queued event
// gives nullopt at once.
std::optional<json> IpcClient::next_event(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    std::optional<json> found;
    impl_->wait_for(lock, timeout, [&] {
        for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
            if (it->is_object() && it->contains("event")) {
                found = std::move(*it);
                impl_->inbox.erase(it);
                return true;
            }
        }
        return !impl_->open;
    });
    return found;
}

// Returns before anything is written; later write errors are not reported here. If a write is in
// progress, its handler picks the frame up. The raw pointer holds because the destructor joins the
// io thread.
void IpcClient::send_text(std::string frame) {
    net::post(impl_->ioc, [impl = impl_.get(), frame = std::move(frame)]() mutable {
        impl->outbox.emplace_back(std::move(frame), false);
        if (!impl->writing) impl->write_next();
    });
}

void IpcClient::send_binary(std::string frame) {
    net::post(impl_->ioc, [impl = impl_.get(), frame = std::move(frame)]() mutable {
        impl->outbox.emplace_back(std::move(frame), true);
        if (!impl->writing) impl->write_next();
    });
}

// A client that never connected counts as closed and gives nullopt immediately. After a close the
// code stays until the next successful handshake.
std::optional<int> IpcClient::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->wait_for(lock, timeout, [&] { return !impl_->open; })) return std::nullopt;
    return impl_->close_code;
}

bool IpcClient::is_open() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

void IpcClient::close() {
    net::post(impl_->ioc, [impl = impl_.get()] {
        if (!impl->ws) return;
        // With a write in progress the TCP connection is cut instead of starting a close
        // handshake, so the pending read normally records 1006.
        if (impl->writing) {
            beast::error_code ignored;
            beast::get_lowest_layer(*impl->ws).socket().close(ignored);
            return;
        }
        // The handler can be empty because the pending read notices the end and updates the state
        // wait_closed() watches.
        impl->ws->async_close(websocket::close_code::normal, [](beast::error_code) {});
    });
    wait_closed();
}

}  // namespace qalo::testing
