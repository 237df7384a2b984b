#pragma once
// The /ipc WebSocket of one window, once its upgrade request has passed the checks of
// http_session.cpp. Transport-internal: only the transport's own files include it.
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ipc/transport_detail.hpp"

namespace qalo::ipc_detail {

// Completes the handshake of `req` on `stream` and serves calls until the socket ends.
void start_ws_session(std::shared_ptr<ServerState> state, boost::beast::tcp_stream&& stream,
                      boost::beast::http::request<boost::beast::http::string_body> req);

}  // namespace qalo::ipc_detail
