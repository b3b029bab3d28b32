#pragma once
// WebSocket upgrades: the header checks that run before the handler of a
// WebSocket route, and the connection a session owns after the 101 reply.

#include "server/http/async.hpp"
#include "server/http/headers.hpp"
#include "server/http/method.hpp"
#include "server/http/response.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::http {

class Request;

// The standard refusal (400, or 426 with `Sec-WebSocket-Version: 13` for another
// version) when the request is no valid upgrade: HTTP/1.1 or later, method GET,
// `Connection` holding the token `upgrade`, `Upgrade: websocket`,
// `Sec-WebSocket-Version: 13` and a `Sec-WebSocket-Key`. None when it is one.
[[nodiscard]] std::optional<Response> websocket_upgrade_rejection(const Request& request);

// Whether the request asks for a WebSocket (its Upgrade header names it).
[[nodiscard]] bool is_websocket_upgrade(const HeaderMap& headers);

// The largest message a WebSocket reads unless its session raises it; a longer
// one closes the connection with 1009 (message too big).
inline constexpr std::size_t kDefaultMessageLimit = 64 * 1024;

// An upgraded connection. Text messages only; binary messages are read as text.
class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The transport's error text when sending fails.
  Async<std::expected<void, std::string>> send_text(std::string message);
  // The same without a copy of the bytes, which must stay as they are until
  // the send ends: a frame shared by every session of a screen.
  Async<std::expected<void, std::string>> send_shared_text(std::string_view message);
  // The next message; none once the peer closed; the error text on failure.
  Async<std::expected<std::optional<std::string>, std::string>> read();
  // Waits for the next message and drops it piece by piece, for a session that
  // reads nothing from the peer; false once the peer closed.
  Async<std::expected<bool, std::string>> skip();
  void set_message_limit(std::size_t bytes);
  // Sends a normal close and waits for the peer's; nothing when a close has
  // already begun (the peer's, or the server's own while it stops).
  Async<void> close();

 private:
  std::shared_ptr<Impl> impl_;
};

// What runs on the connection once the upgrade was accepted.
class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  virtual Async<void> run(WebSocket socket) = 0;
};

// The 101 reply that starts `session` on the upgraded connection.
[[nodiscard]] Response accept_websocket(std::function<Async<void>(WebSocket)> session);

}  // namespace halvane::http
