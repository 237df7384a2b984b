// The connections of the loopback server: plain HTTP (assets, launch) and the /ipc WebSocket.
#include <array>
#include <cstdio>
#include <deque>
#include <optional>
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "ipc/transport_detail.hpp"

namespace qalo::ipc_detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;

constexpr std::size_t max_request_body = 64 * 1024;
constexpr auto http_idle_timeout = std::chrono::seconds(30);
constexpr auto close_handshake_timeout = std::chrono::seconds(1);
constexpr auto oversized_close_timeout = std::chrono::seconds(10);
constexpr std::size_t read_chunk_bytes = 256 * 1024;

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<ContentType, 11> content_types{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
    {".map", "application/json"},
}};

std::string_view content_type_of(std::string_view name) {
    for (const ContentType& entry : content_types) {
        if (name.ends_with(entry.extension)) return entry.type;
    }
    return "application/octet-stream";
}

std::string dump(const CallJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The parser itself copes with depth, but the handlers that dump or walk the arguments
// recurse; refuse absurd nesting before it reaches them.
bool nesting_exceeds(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

struct DecodedCall {
    std::string id_json = "null";
    std::string cmd;
    std::shared_ptr<const CallJson> args;
    std::string error;  // set when the frame is not a call
};

// A text frame is the call itself; a binary one is "<json header>\n<bytes>".
DecodedCall decode_call(std::string_view frame, bool binary) {
    DecodedCall out;
    const std::string_view header = binary ? frame.substr(0, frame.find('\n')) : frame;
    if (nesting_exceeds(header, max_call_nesting)) {
        out.error = "call nested too deeply";
        return out;
    }
    const CallJson call = CallJson::parse(header.begin(), header.end(), nullptr, false);
    if (call.is_discarded()) {
        out.error = "malformed JSON";
        return out;
    }
    if (!call.is_object()) {
        out.error = "a call must be a JSON object";
        return out;
    }
    const auto id = call.find("id");
    if (id == call.end() || !(id->is_number() || id->is_string())) {
        out.error = "call without a number or string id";
        return out;
    }
    out.id_json = dump(*id);
    const auto cmd = call.find("cmd");
    if (cmd == call.end() || !cmd->is_string()) {
        out.error = "call without a string cmd";
        return out;
    }
    out.cmd = cmd->get<std::string>();
    if (binary) {
        out.args = std::make_shared<const CallJson>(nullptr);
    } else {
        const auto args = call.find("args");
        out.args = std::make_shared<const CallJson>(args == call.end() ? CallJson::object() : *args);
    }
    return out;
}

// True when any Cookie header names a live session.
bool has_session_cookie(const ServerState& state, const Request& req) {
    const auto [first, last] = req.equal_range(http::field::cookie);
    for (auto field = first; field != last; ++field) {
        std::string_view rest(field->value().data(), field->value().size());
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find(';'), rest.size());
            std::string_view pair = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            const std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos || pair.substr(0, eq) != session_cookie_name) continue;
            if (state.session_valid(pair.substr(eq + 1))) return true;
        }
    }
    return false;
}

class WsSession : public Connection, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(std::shared_ptr<ServerState> state, beast::tcp_stream&& stream)
        : state_(std::move(state)), ws_(std::move(stream)) {}

    ~WsSession() override { forget(); }

    void start(Request req) {
        // Registered before the handshake completes, so an event emitted the moment the
        // window's connect() returns still reaches it.
        id_ = state_->add_connection(weak_from_this(), true);
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // The size limit is ours (see on_read): Beast's own check fails the connection while
        // the peer is still sending, and the reset swallows the close frame.
        ws_.read_message_max(0);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void deliver(std::shared_ptr<const std::string> frame) override {
        if (closing_ || finished_) return;
        queue_.push_back(std::move(frame));
        if (accepted_ && !writing_) write_next();
    }

    // Quitting: a polite close when the socket is idle, else cut it.
    void shutdown() override {
        if (finished_) return;
        if (closing_ || !accepted_ || writing_) {
            closing_ = true;
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
            return;
        }
        closing_ = true;
        queue_.clear();
        start_close(websocket::close_code::going_away, close_handshake_timeout);
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) return finish();
        accepted_ = true;
        if (closing_) return;
        if (!queue_.empty()) write_next();
        read_next();
    }

    void read_next() {
        ws_.async_read_some(buffer_, read_chunk_bytes,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec) return finish();
        if (closing_) return;  // the close under way reads the rest
        if (buffer_.size() > max_message_bytes) return refuse_oversized();
        if (!ws_.is_message_done()) return read_next();
        const bool text = ws_.got_text();
        const std::string frame = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        handle(frame, !text);
        read_next();
    }

    void refuse_oversized() {
        closing_ = true;
        queue_.clear();
        buffer_.clear();
        buffer_.shrink_to_fit();
        if (writing_) close_after_write_ = true;
        else start_close(websocket::close_code::too_big, oversized_close_timeout);
    }

    void start_close(websocket::close_code code, std::chrono::seconds timeout) {
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.handshake_timeout = timeout;
        ws_.set_option(timeouts);
        ws_.async_close(code, [self = shared_from_this()](beast::error_code) { self->finish(); });
    }

    void handle(const std::string& frame, bool binary) {
        DecodedCall decoded = decode_call(frame, binary);
        if (!decoded.error.empty()) {
            deliver(std::make_shared<const std::string>(
                reply_frame(decoded.id_json, IpcReply::failure(std::move(decoded.error)))));
            return;
        }
        ReplyFn reply = make_reply(state_, weak_from_this(), std::move(decoded.id_json));
        IpcCall call{std::move(decoded.cmd), std::move(decoded.args), binary, reply};
        try {
            if (!state_->on_call) throw std::runtime_error("no command handler");
            state_->on_call(std::move(call));
        } catch (const std::exception& e) {
            reply(IpcReply::failure(e.what()));
        } catch (...) {
            reply(IpcReply::failure("internal error"));
        }
    }

    void write_next() {
        if (queue_.empty() || closing_ || finished_) return;
        writing_ = true;
        in_flight_ = std::move(queue_.front());
        queue_.pop_front();
        ws_.text(true);
        ws_.async_write(boost::asio::buffer(*in_flight_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        writing_ = false;
        in_flight_.reset();
        if (ec) return finish();
        if (std::exchange(close_after_write_, false)) {
            return start_close(websocket::close_code::too_big, oversized_close_timeout);
        }
        write_next();
    }

    void finish() {
        finished_ = true;
        queue_.clear();
        forget();
    }

    void forget() {
        if (id_ != 0) state_->remove_connection(std::exchange(id_, 0));
    }

    std::shared_ptr<ServerState> state_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::shared_ptr<const std::string> in_flight_;  // kept apart: clearing the queue must not free it
    std::uint64_t id_ = 0;
    bool accepted_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool close_after_write_ = false;
    bool finished_ = false;
};

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<ServerState> state, tcp::socket socket)
        : state_(std::move(state)), stream_(std::move(socket)) {}

    ~HttpSession() override {
        if (id_ != 0) state_->remove_connection(id_);
    }

    void start() {
        id_ = state_->add_connection(weak_from_this(), false);
        read_next();
    }

    void shutdown() override {
        done_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    void deliver(std::shared_ptr<const std::string>) override {}

private:
    void read_next() {
        if (done_) return;
        parser_.emplace();
        parser_->body_limit(max_request_body);
        stream_.expires_after(http_idle_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream) return close_send();
        if (ec) return;  // timed out, reset or not HTTP: nothing worth answering
        handle(parser_->release());
    }

    void handle(Request req) {
        const auto host = req.find(http::field::host);
        if (req.count(http::field::host) != 1 || !state_->host_allowed(to_view(host->value()))) {
            return send_text(req, http::status::forbidden, "forbidden");
        }
        const std::string_view target = to_view(req.target());
        if (target.empty() || target.front() != '/') return send_text(req, http::status::bad_request, "bad target");
        const std::string_view path = target.substr(0, target.find('?'));
        const std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : "";

        if (path == "/ipc") {
            if (!websocket::is_upgrade(req)) return send_text(req, http::status::bad_request, "WebSocket only");
            return upgrade(std::move(req), to_view(host->value()));
        }
        const bool head = req.method() == http::verb::head;
        if (req.method() != http::verb::get && !head) {
            return send_text(req, http::status::method_not_allowed, "method not allowed");
        }
        if (path == "/launch") {
            if (head) return send_text(req, http::status::method_not_allowed, "method not allowed");
            return launch(req, query);
        }
        const std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
        const auto asset = state_->assets.find(name);
        if (asset == state_->assets.end()) return send_text(req, http::status::not_found, "not found");
        send_asset(req, asset->first, asset->second);
    }

    void launch(const Request& req, std::string_view query) {
        std::string_view nonce;
        while (!query.empty()) {
            const std::size_t end = std::min(query.find('&'), query.size());
            const std::string_view pair = query.substr(0, end);
            if (pair.starts_with("nonce=")) nonce = pair.substr(6);
            query.remove_prefix(std::min(end + 1, query.size()));
        }
        if (nonce.empty() || !state_->consume_nonce(nonce)) {
            return send_text(req, http::status::forbidden, "this launch link is no longer valid");
        }
        std::string token;
        try {
            token = state_->issue_session_token();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[ipc] launch failed: %s\n", e.what());
            return send_text(req, http::status::internal_server_error, "internal error");
        }
        http::response<http::string_body> res{http::status::found, req.version()};
        add_common_headers(res);
        res.set(http::field::location, "/index.html");
        res.set(http::field::set_cookie,
                std::string(session_cookie_name) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        send(std::move(res));
    }

    void upgrade(Request req, std::string_view host) {
        const auto origin = req.find(http::field::origin);
        const bool origin_ok = req.count(http::field::origin) == 1 &&
                               to_view(origin->value()) == "http://" + std::string(host);
        if (!origin_ok || !has_session_cookie(*state_, req)) {
            req.keep_alive(false);
            return send_text(req, http::status::forbidden, "forbidden");
        }
        done_ = true;
        if (id_ != 0) state_->remove_connection(std::exchange(id_, 0));
        std::make_shared<WsSession>(state_, std::move(stream_))->start(std::move(req));
    }

    void send_asset(const Request& req, std::string_view name, std::string_view data) {
        http::response<http::span_body<const char>> res{http::status::ok, req.version()};
        add_common_headers(res);
        res.set(http::field::content_type, std::string(content_type_of(name)));
        if (name == "index.html") res.set(http::field::cache_control, "no-cache");
        res.keep_alive(req.keep_alive());
        // A HEAD answer states the length of the body it leaves out.
        if (req.method() != http::verb::head) res.body() = {data.data(), data.size()};
        res.content_length(data.size());
        send(std::move(res));
    }

    void send_text(const Request& req, http::status status, std::string_view text) {
        http::response<http::string_body> res{status, req.version()};
        add_common_headers(res);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET, HEAD");
        res.keep_alive(req.keep_alive() && status != http::status::forbidden);
        if (req.method() != http::verb::head) res.body() = std::string(text);
        res.content_length(text.size());
        send(std::move(res));
    }

    template <class Message>
    void add_common_headers(Message& res) const {
        res.set("Content-Security-Policy", state_->content_security_policy);
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
    }

    template <class Body>
    void send(http::response<Body>&& res) {
        auto message = std::make_shared<http::response<Body>>(std::move(res));
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              if (message->need_eof()) return self->close_send();
                              self->read_next();
                          });
    }

    void close_send() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    static std::string_view to_view(beast::string_view text) { return {text.data(), text.size()}; }

    std::shared_ptr<ServerState> state_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::uint64_t id_ = 0;
    bool done_ = false;
};

}  // namespace

void start_http_session(std::shared_ptr<ServerState> state, tcp::socket socket) {
    std::make_shared<HttpSession>(std::move(state), std::move(socket))->start();
}

}  // namespace qalo::ipc_detail
