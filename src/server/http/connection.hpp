#pragma once
// Serving HTTP/1.1 on accepted sockets: one task per connection, keep-alive,
// lazily read bodies, streamed replies and WebSocket take-over.

#include "server/http/async.hpp"
#include "server/http/service.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace halvane::http {

struct ConnectionOptions {
  // Folder of spooled request bodies; the system's temporary folder when empty.
  std::filesystem::path spool_dir;
  // Largest request header accepted (431 above it).
  std::size_t header_limit = 64 * 1024;
  // How long a closing connection keeps reading (and dropping) what the peer still
  // sends, so that a reply sent before an unread body reaches the peer.
  std::chrono::milliseconds linger = std::chrono::seconds(2);
};

// Serves every request of one connection until either side closes it. Each request
// carries the connection's remote address.
Async<void> serve_connection(boost::asio::ip::tcp::socket socket,
                             std::shared_ptr<const Service> service, ConnectionOptions options);

// Accepts on `acceptor` until it is closed, each connection in its own task on its
// own strand. A failed accept does not end serving.
Async<void> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Service> service,
                  ConnectionOptions options = {});

}  // namespace halvane::http
