// The /ipc WebSocket of one window: reads calls, hands them to the server's handler and
// writes replies and events in order.
#include "ipc/ws_session.hpp"

#include <array>
#include <deque>
#include <optional>
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "ipc/call_decoder.hpp"

namespace qalo::ipc_detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Request = http::request<http::string_body>;

constexpr auto close_handshake_timeout = std::chrono::seconds(1);
constexpr auto oversized_close_timeout = std::chrono::seconds(10);
constexpr std::size_t read_chunk_bytes = 256 * 1024;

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
        // Each reply or event is one frame, handed to the socket in one write (Beast would
        // otherwise cut it into 4 KB frames, one write each).
        ws_.auto_fragment(false);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void deliver(FramePtr frame) override {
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
        std::string frame = beast::buffers_to_string(buffer_.data());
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

    void handle(std::string& frame, bool binary) {
        DecodedCall decoded = decode_call(frame, binary);
        if (!decoded.error.empty()) {
            deliver(reply_frame(decoded.id_json, IpcReply::failure(std::move(decoded.error))));
            return;
        }
        ReplyFn reply = make_reply(state_, weak_from_this(), std::move(decoded.id_json));
        IpcCall call{std::move(decoded.cmd), std::move(decoded.args), binary, reply, id_};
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
        const OutFrame& frame = *in_flight_;
        const std::array<boost::asio::const_buffer, 3> pieces{
            boost::asio::buffer(frame.head),
            frame.body ? boost::asio::buffer(frame.body->view().data(), frame.body->view().size())
                       : boost::asio::const_buffer(),
            boost::asio::buffer(frame.tail),
        };
        ws_.async_write(pieces, [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
            self->on_write(ec, bytes);
        });
    }

    void on_write(beast::error_code ec, std::size_t bytes) {
        writing_ = false;
        in_flight_.reset();  // a reply's text is freed by now
        if (state_->on_frame_written) state_->on_frame_written(bytes);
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
    std::deque<FramePtr> queue_;
    FramePtr in_flight_;  // kept apart: clearing the queue must not free it
    std::uint64_t id_ = 0;
    bool accepted_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool close_after_write_ = false;
    bool finished_ = false;
};

}  // namespace

void start_ws_session(std::shared_ptr<ServerState> state, beast::tcp_stream&& stream, Request req) {
    std::make_shared<WsSession>(std::move(state), std::move(stream))->start(std::move(req));
}

}  // namespace qalo::ipc_detail
