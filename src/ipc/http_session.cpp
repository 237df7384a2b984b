// The plain HTTP connections of the loopback server: assets, the launch link and the
// checks an /ipc upgrade must pass before ws_session.cpp takes the socket over.
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "ipc/transport_detail.hpp"
#include "ipc/ws_session.hpp"

namespace qalo::ipc_detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;

// A larger body makes the read fail, and on_read then drops the connection without an answer.
constexpr std::size_t max_request_body = 64 * 1024;
constexpr auto http_idle_timeout = std::chrono::seconds(30);

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

// The array size must match the number of entries: a spare one would have an empty extension,
// which ends_with matches for any name.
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

// Matches the end of the name, dot included and case-sensitive: "app.js.map" gives the type of
// ".map". As answers carry nosniff, a script with an unlisted extension would not run in the
// browser.
std::string_view content_type_of(std::string_view name) {
    for (const ContentType& entry : content_types) {
        if (name.ends_with(entry.extension)) return entry.type;
    }
    return "application/octet-stream";
}

// True when any Cookie header names a live session.
bool has_session_cookie(const ServerState& state, const Request& req) {
    const auto [first, last] = req.equal_range(http::field::cookie);
    for (auto field = first; field != last; ++field) {
        std::string_view rest(field->value().data(), field->value().size());
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find(';'), rest.size());
            std::string_view pair = rest.substr(0, end);
            // The min keeps the prefix within bounds when no ';' follows. For "a=1; b=2", end is
            // 3, the pair is "a=1" and " b=2" remains, whose leading space is trimmed next.
            rest.remove_prefix(std::min(end + 1, rest.size()));
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            const std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos || pair.substr(0, eq) != session_cookie_name) continue;
            // A cookie with the right name but a dead token does not end the search; a later one
            // may still be valid.
            if (state.session_valid(pair.substr(eq + 1))) return true;
        }
    }
    return false;
}

// One connection, handling one request at a time: read_next, on_read, handle, send, then read_next
// again. The handler of the pending read or write holds the shared pointer that keeps the session
// alive, so it is destroyed once no operation is pending, and the destructor takes it off the
// server's list.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<ServerState> state, tcp::socket socket)
        : state_(std::move(state)), stream_(std::move(socket)) {}

    ~HttpSession() override {
        if (id_ != 0) state_->remove_connection(id_);
    }

    void start() {
        // weak_from_this works only once a shared_ptr owns the object, so registering cannot move
        // into the constructor.
        id_ = state_->add_connection(weak_from_this(), false);
        read_next();
    }

    // Closing the socket makes a pending operation complete with an error. done_ covers a write
    // that had already succeeded, whose handler would otherwise start another read.
    void shutdown() override {
        done_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    void deliver(FramePtr) override {}

private:
    void read_next() {
        if (done_) return;
        // A Beast parser serves one message, so each request gets a new one. buffer_ is kept,
        // because it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(max_request_body);
        stream_.expires_after(http_idle_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        // The client closed cleanly between two requests, so the sending side is closed in return.
        if (ec == http::error::end_of_stream) return close_send();
        if (ec) return;  // timed out, reset or not HTTP: nothing worth answering
        handle(parser_->release());
    }

    void handle(Request req) {
        const auto host = req.find(http::field::host);
        // The count is tested first because `host` is the end iterator when the header is missing.
        // Two Host headers are refused as well.
        if (req.count(http::field::host) != 1 || !state_->host_allowed(to_view(host->value()))) {
            return send_text(req, http::status::forbidden, "forbidden");
        }
        const std::string_view target = to_view(req.target());
        if (target.empty() || target.front() != '/') return send_text(req, http::status::bad_request, "bad target");
        // "/launch?nonce=x" splits into "/launch" and "nonce=x". Without a '?', find gives npos
        // and the whole target is the path.
        const std::string_view path = target.substr(0, target.find('?'));
        const std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : "";

        // Handled before the method test below, since is_upgrade makes its own check for GET.
        if (path == "/ipc") {
            if (!websocket::is_upgrade(req)) return send_text(req, http::status::bad_request, "WebSocket only");
            return upgrade(std::move(req), to_view(host->value()));
        }
        const bool head = req.method() == http::verb::head;
        if (req.method() != http::verb::get && !head) {
            return send_text(req, http::status::method_not_allowed, "method not allowed");
        }
        if (path == "/launch") {
            // A HEAD request must not use up the nonce.
            if (head) return send_text(req, http::status::method_not_allowed, "method not allowed");
            return launch(req, query);
        }
        const std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
        // The name is looked up exactly as sent, without percent-decoding, and only names in the
        // asset map are served.
        const auto asset = state_->assets.find(name);
        if (asset == state_->assets.end()) return send_text(req, http::status::not_found, "not found");
        send_asset(req, asset->first, asset->second);
    }

    void launch(const Request& req, std::string_view query) {
        std::string_view nonce;
        while (!query.empty()) {
            const std::size_t end = std::min(query.find('&'), query.size());
            const std::string_view pair = query.substr(0, end);
            // If the nonce is repeated, the last one counts; other parameters are ignored.
            if (pair.starts_with("nonce=")) nonce = pair.substr(6);
            query.remove_prefix(std::min(end + 1, query.size()));
        }
        // A spent or unknown link still opens the page, without a session: the page
        // then says that the window is not connected and how to open it.
        if (nonce.empty() || !state_->consume_nonce(nonce)) {
            // A browser that still has a live session, say on reloading its launch link, does not
            // trigger the callback.
            if (state_->on_stale_launch && !has_session_cookie(*state_, req)) state_->on_stale_launch();
            return redirect_to_page(req, std::nullopt);
        }
        std::string token;
        // Caught here so that a failure becomes a 500 answer rather than leaving the read handler
        // as an exception.
        try {
            token = state_->issue_session_token();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[ipc] launch failed: %s\n", e.what());
            return send_text(req, http::status::internal_server_error, "internal error");
        }
        redirect_to_page(req, token);
    }

    void redirect_to_page(const Request& req, const std::optional<std::string>& token) {
        http::response<http::string_body> res{http::status::found, req.version()};
        add_common_headers(res);
        // The redirect also takes the nonce out of the address the browser shows.
        res.set(http::field::location, "/index.html");
        if (token) {
            // HttpOnly hides the token from page scripts, and SameSite=Strict keeps it off
            // requests that other sites cause. With no expiry given, the browser treats it as a
            // session cookie.
            res.set(http::field::set_cookie,
                    std::string(session_cookie_name) + "=" + *token + "; Path=/; HttpOnly; SameSite=Strict");
        }
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        // Sets Content-Length to 0 for the empty body, so the client knows where the answer ends
        // and can reuse the connection.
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
        // The id becomes 0 so that the destructor does not remove the connection a second time.
        if (id_ != 0) state_->remove_connection(std::exchange(id_, 0));
        start_ws_session(state_, std::move(stream_), std::move(req));
    }

    // The span body refers to the asset's bytes without copying them. They must stay unchanged
    // until the write ends; the pending handler holds the session, and through it state_.
    void send_asset(const Request& req, std::string_view name, std::string_view data) {
        http::response<http::span_body<const char>> res{http::status::ok, req.version()};
        add_common_headers(res);
        res.set(http::field::content_type, std::string(content_type_of(name)));
        // no-cache lets the browser keep the page but makes it ask again before each use.
        if (name == "index.html") res.set(http::field::cache_control, "no-cache");
        // The bundler names these files by their content: a reload takes them, and their
        // compiled code, from the browser's cache.
        if (name.starts_with("assets/")) res.set(http::field::cache_control, "public, max-age=31536000, immutable");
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
        // A forbidden answer ends the connection: without keep-alive, need_eof() is true in send.
        res.keep_alive(req.keep_alive() && status != http::status::forbidden);
        if (req.method() != http::verb::head) res.body() = std::string(text);
        // Set by hand because prepare_payload would count the empty body of a HEAD answer and
        // state 0.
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
        // async_write only refers to the message, so the handler's copy of the pointer keeps it
        // alive until the write has finished.
        auto message = std::make_shared<http::response<Body>>(std::move(res));
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              if (message->need_eof()) return self->close_send();
                              // The next request is read only now, so requests sent back to back
                              // are answered in order.
                              self->read_next();
                          });
    }

    // Closes only the sending side, so an answer already written still reaches the client. The
    // socket itself closes with the session.
    void close_send() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // A view without a copy; it must not outlive the request it came from.
    static std::string_view to_view(beast::string_view text) { return {text.data(), text.size()}; }

    std::shared_ptr<ServerState> state_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    // 0 while not registered: before start() and after the handover to the WebSocket session.
    std::uint64_t id_ = 0;
    bool done_ = false;
};

}  // namespace

void start_http_session(std::shared_ptr<ServerState> state, tcp::socket socket) {
    // The temporary pointer ends with this line; from then on the pending read holds the session.
    std::make_shared<HttpSession>(std::move(state), std::move(socket))->start();
}

}  // namespace qalo::ipc_detail
