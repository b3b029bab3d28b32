/*
 * Checks a WebSocket upgrade request, wraps a handler's function as the session behind the upgrade
 * reply, and carries out that session's socket operations. accept_websocket stores the function in
 * a FunctionSession, whose run passes it the upgraded WebSocket. The socket's methods work on the
 * Impl it holds, and kTuple makes each transport call yield its error code as a value.
 */
#include "server/http/websocket.hpp"

#include "core/text/ascii_case.hpp"
#include "server/http/detail/as_tuple.hpp"
#include "server/http/detail/websocket_impl.hpp"
#include "server/http/request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>

namespace halvane::http {

using quarn_core::text::ascii_iequals;

namespace {

using detail::kTuple;

Response refuse(unsigned status, std::string text) {
  return Response::text(status, std::move(text));
}

class FunctionSession final : public WebSocketSession {
 public:
  // The function stays in fn_ while its coroutine is suspended, since a lambda coroutine reads its
  // captures from the closure object; this session must therefore outlive run.
  explicit FunctionSession(std::function<Async<void>(WebSocket)> fn) : fn_(std::move(fn)) {}
  Async<void> run(WebSocket socket) override { co_await fn_(std::move(socket)); }

 private:
  std::function<Async<void>(WebSocket)> fn_;
};

}  // namespace

// The first failed check decides the reply, so a POST over HTTP/1.0 is answered for its version.
std::optional<Response> websocket_upgrade_rejection(const Request& request) {
  const HeaderMap& headers = request.headers();
  if (request.version() < 11) return refuse(400, "WebSocket upgrade needs HTTP/1.1");
  if (request.method() != Method::get) {
    return refuse(400, "WebSocket upgrade must use the GET method");
  }
  if (!headers.has_token("Connection", "upgrade")) {
    return refuse(400, "`Connection` header did not include `upgrade`");
  }
  const auto upgrade = headers.first("Upgrade");
  if (!upgrade || !ascii_iequals(*upgrade, "websocket")) {
    return refuse(400, "`Upgrade` header is not `websocket`");
  }
  const auto version = headers.first("Sec-WebSocket-Version");
  if (!version || *version != "13") {
    auto r = refuse(426, "`Sec-WebSocket-Version` header is not `13`");
    r.headers().add("Sec-WebSocket-Version", "13");
    return r;
  }
  const auto key = headers.first("Sec-WebSocket-Key");
  if (!key || key->empty()) return refuse(400, "`Sec-WebSocket-Key` header is missing");
  return std::nullopt;
}

bool is_websocket_upgrade(const HeaderMap& headers) {
  return headers.has_token("Upgrade", "websocket");
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from socket holds a null impl_, so no method may be called on it until it is assigned
// again.
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

Async<std::expected<void, std::string>> WebSocket::send_text(std::string message) {
  // message lives in this coroutine's frame until the inner send ends, which gives the view the
  // lifetime it needs.
  co_return co_await send_shared_text(message);
}

Async<std::expected<void, std::string>> WebSocket::send_shared_text(std::string_view message) {
  // Beast allows one outstanding write per stream, so a session must await each send before
  // starting the next.
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(boost::asio::buffer(message), kTuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

Async<std::expected<std::optional<std::string>, std::string>> WebSocket::read() {
  boost::beast::flat_buffer buffer;
  auto [ec, n] = co_await impl_->ws.async_read(buffer, kTuple);
  // A close is a success with an empty optional; an empty message is an engaged optional holding
  // an empty string.
  if (ec == boost::beast::websocket::error::closed) co_return std::optional<std::string>{};
  if (ec) co_return std::unexpected(ec.message());
  co_return std::optional<std::string>(boost::beast::buffers_to_string(buffer.data()));
}

Async<std::expected<bool, std::string>> WebSocket::skip() {
  std::array<char, 4096> scratch;
  do {
    // Each piece overwrites the last in scratch, so a 10000-byte message needs no more memory than
    // a short one.
    auto [ec, n] = co_await impl_->ws.async_read_some(boost::asio::buffer(scratch), kTuple);
    if (ec == boost::beast::websocket::error::closed) co_return false;
    if (ec) co_return std::unexpected(ec.message());
  } while (!impl_->ws.is_message_done());
  co_return true;
}

void WebSocket::set_message_limit(std::size_t bytes) { impl_->ws.read_message_max(bytes); }

// The result of the close handshake is dropped, so the caller cannot tell a failed close from a
// finished one.
Async<void> WebSocket::close() {
  if (!impl_->claim_close()) co_return;
  // Beast reads on until the peer's close frame arrives, then tears the socket down.
  auto [ec] = co_await impl_->ws.async_close(boost::beast::websocket::close_code::normal, kTuple);
  (void)ec;
}

Response accept_websocket(std::function<Async<void>(WebSocket)> session) {
  return Response::upgrade(std::make_shared<FunctionSession>(std::move(session)));
}

}  // namespace halvane::http
