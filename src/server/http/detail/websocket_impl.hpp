#pragma once
// The Beast stream behind `WebSocket` (included only by the connection code).

#include "server/http/websocket.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace halvane::http {

class WebSocket::Impl {
 public:
  explicit Impl(boost::beast::tcp_stream&& stream) : ws(std::move(stream)) {}
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
};

}  // namespace halvane::http
