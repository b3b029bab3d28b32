/*
 * Takes over a connection for a WebSocket: the handshake runs first, then the session, while drain
 * and cut requests reach the stream through hooks set on the control. The hooks hold weak
 * pointers, so they do nothing once the stream is gone.
 */
#include "server/http/detail/as_tuple.hpp"
#include "server/http/detail/connection_control.hpp"
#include "server/http/detail/websocket_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace halvane::http {
namespace {

using detail::kTuple;
namespace websocket = boost::beast::websocket;

}  // namespace

void WebSocket::Impl::go_away() {
  if (!claim_close()) return;
  // The handler's `self` keeps the stream alive until the close completes; its error is dropped.
  ws.async_close(websocket::close_code::going_away,
                 [self = shared_from_this()](boost::beast::error_code) {});
}

// Skips claim_close, so it also takes effect while a closing handshake is under way.
void WebSocket::Impl::cut() {
  boost::beast::error_code ec;
  boost::beast::get_lowest_layer(ws).socket().close(ec);
}

namespace detail {

Async<void> run_websocket(boost::beast::tcp_stream stream, const Parser::value_type& request,
                          std::shared_ptr<WebSocketSession> session, ConnectionControl& control) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream));
  std::weak_ptr<WebSocket::Impl> weak = impl;
  control.on_drain = nullptr;  // nothing to close before the handshake is done
  control.on_cut = [weak] {
    if (auto i = weak.lock()) i->cut();
  };
  impl->ws.read_message_max(kDefaultMessageLimit);
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.erase(boost::beast::http::field::server); }));
  auto [ec] = co_await impl->ws.async_accept(request, kTuple);
  if (ec) co_return;
  control.on_drain = [weak] {
    if (auto i = weak.lock()) i->go_away();
  };
  // A drain that began during the handshake found no hook to call, so it is caught up here, before
  // `impl` is moved away.
  if (control.draining) impl->go_away();
  try {
    co_await session->run(WebSocket(std::move(impl)));
  } catch (...) {
    // A failing session ends only its own connection.
  }
}

}  // namespace detail

}  // namespace halvane::http
