#include "server/http/detail/websocket_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace halvane::http {
namespace {

constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

namespace detail {

Async<void> run_websocket(boost::beast::tcp_stream stream, const Parser::value_type& request,
                          std::shared_ptr<WebSocketSession> session) {
  namespace websocket = boost::beast::websocket;
  auto impl = std::make_unique<WebSocket::Impl>(std::move(stream));
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.erase(boost::beast::http::field::server); }));
  auto [ec] = co_await impl->ws.async_accept(request, kTuple);
  if (ec) co_return;
  try {
    co_await session->run(WebSocket(std::move(impl)));
  } catch (...) {
    // A failing session ends only its own connection.
  }
}

}  // namespace detail

}  // namespace halvane::http
