#pragma once
// The Beast stream behind `WebSocket`, and the take-over of a connection after
// its upgrade request (included only by the connection code).

#include "server/http/detail/beast_types.hpp"
#include "server/http/websocket.hpp"

#include <boost/beast/websocket/stream.hpp>

#include <memory>

namespace halvane::http {

namespace detail {
struct ConnectionControl;
}

// Used on the connection's event loop only.
class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  explicit Impl(boost::beast::tcp_stream&& stream) : ws(std::move(stream)) {}

  // Starts the closing handshake once, whoever asks first.
  [[nodiscard]] bool claim_close() {
    if (close_claimed_ || !ws.is_open()) return false;
    close_claimed_ = true;
    return true;
  }
  // Closing handshake with 1001 "going away", not waited for.
  void go_away();
  // Drops the connection without a handshake.
  void cut();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;

 private:
  bool close_claimed_ = false;
};

namespace detail {

// Answers 101 to `request` and runs `session` on the upgraded connection; no
// session starts when the handshake fails. While it runs, a drain of
// `control` closes the WebSocket with 1001.
Async<void> run_websocket(boost::beast::tcp_stream stream, const Parser::value_type& request,
                          std::shared_ptr<WebSocketSession> session, ConnectionControl& control);

}  // namespace detail
}  // namespace halvane::http
