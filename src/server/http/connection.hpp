#pragma once
// Serving HTTP/1.1 on accepted sockets: one task per connection on one event
// loop, keep-alive, lazily read bodies, streamed replies and WebSocket
// take-over.

#include "server/http/async.hpp"
#include "server/http/service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

namespace halvane::http {

class SpoolSlots;

struct ConnectionOptions {
  // Folder of spooled request bodies; the system's temporary folder when empty.
  std::filesystem::path spool_dir;
  // Bodies spooled at once, over all connections; unbounded when null.
  std::shared_ptr<SpoolSlots> spool_slots;
  // Largest request header accepted (431 above it); chunk lines and trailers
  // fall under it too, and it bounds the connection's read buffer.
  std::size_t header_limit = 64 * 1024;
  // The whole header must arrive within this time of its first byte (408).
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // A connection without a request in progress is closed after this long; the
  // next request line must start within it.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A body that makes no progress for this long ends the request with 408.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  // A reply the peer takes no byte of for this long closes the connection, so
  // a client that never reads cannot hold a connection (and its reply) until
  // the cap.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Requests served on one connection; the reply to the last one closes it, so a
  // client pipelining without end cannot keep one connection forever.
  std::size_t max_requests = 10'000;
  // Connections open at once; past it a new connection is closed at once (and a
  // warning is logged at most once a minute), so a flood cannot use up the
  // descriptors the stores and the collection need.
  std::size_t max_connections = 4096;
  // How long a closing connection keeps reading (and dropping) what the peer still
  // sends, so that a reply sent before an unread body reaches the peer.
  std::chrono::milliseconds linger = std::chrono::seconds(2);
};

// Serves every request of one connection until either side closes it. Each request
// carries the connection's remote address.
Async<void> serve_connection(boost::asio::ip::tcp::socket socket,
                             std::shared_ptr<const Service> service, ConnectionOptions options);

// The event loops accepted connections are handed to, in turn. Each must run
// on one thread: a connection keeps to its loop and takes no strand. Empty:
// every connection runs on the acceptor's executor, which must then run on
// one thread too.
using EventLoopExecutors = std::vector<boost::asio::any_io_executor>;

// Accepts on `acceptor` until it is closed, each connection in its own task
// on the next of `loops`. A failed accept does not end serving.
Async<void> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Service> service,
                  ConnectionOptions options, EventLoopExecutors loops);
// Coroutines never get a temporary aggregate as an argument (nor one as a
// default argument): g++ 12 copies it into the coroutine frame bytewise,
// breaking any member that points into itself (a short path or string).
inline Async<void> serve(boost::asio::ip::tcp::acceptor& acceptor,
                         std::shared_ptr<const Service> service, EventLoopExecutors loops = {}) {
  ConnectionOptions options;
  return serve(acceptor, std::move(service), std::move(options), std::move(loops));
}

struct DrainOptions {
  // How long requests in progress may take once the stop began.
  std::chrono::milliseconds limit = std::chrono::seconds(3);
  // How long the cut connections get to wind down before serving returns anyway.
  std::chrono::milliseconds cut_grace = std::chrono::milliseconds(500);
};

// Serves like `serve` until `stop` completes, then stops gracefully: no new
// connection is accepted and the acceptor is closed; idle keep-alive
// connections are closed; every WebSocket gets a close with 1001 (going away)
// and every streamed reply ends with its last chunk; a request in progress
// completes, and its reply closes the connection. After `limit` whatever is
// still open is cut. Returns when every connection has ended, or shortly
// after the cut. The acceptor and the set's waits stay on the executor
// serve_until is awaited on (behind a strand of it); the connections run on
// `loops`.
Async<void> serve_until(boost::asio::ip::tcp::acceptor& acceptor,
                        std::shared_ptr<const Service> service, Async<void> stop,
                        DrainOptions drain, ConnectionOptions options, EventLoopExecutors loops);

}  // namespace halvane::http
