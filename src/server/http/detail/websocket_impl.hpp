#pragma once
// The Beast stream behind `WebSocket`, and the take-over of a connection after
// its upgrade request (included only by the connection code).

#include "server/http/detail/beast_types.hpp"
#include "server/http/websocket.hpp"

#include <boost/beast/websocket/stream.hpp>

#include <memory>

namespace halvane::http {

class WebSocket::Impl {
 public:
  explicit Impl(boost::beast::tcp_stream&& stream) : ws(std::move(stream)) {}
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
};

namespace detail {

// Answers 101 to `request` and runs `session` on the upgraded connection; no
// session starts when the handshake fails.
Async<void> run_websocket(boost::beast::tcp_stream stream, const Parser::value_type& request,
                          std::shared_ptr<WebSocketSession> session);

}  // namespace detail
}  // namespace halvane::http
