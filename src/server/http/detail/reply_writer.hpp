#pragma once
// Writing replies on the connection, and ending it politely.

#include "server/http/detail/beast_types.hpp"
#include "server/http/response.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace halvane::http {
class BodyStream;
}

namespace halvane::http::detail {

class Deadline;

// How long a reply may go without any byte taken by the peer before the
// connection is cut; the connection's deadline is moved on with each write
// that makes progress and cleared once the reply is out.
struct WriteWatch {
  Deadline* deadline = nullptr;  // none: no limit
  std::chrono::milliseconds stall{0};
};

// A reply whose body is at hand; a HEAD reply gets the same header and no body.
// The header is formatted into `scratch`, the connection's own buffer. False
// when the peer is gone or stopped taking bytes for `watch.stall`.
Async<bool> write_fixed(boost::beast::tcp_stream& stream, const Response& res, bool head,
                        bool keep_alive, unsigned version, std::string& scratch,
                        WriteWatch watch);

// Ends a streamed reply early: no further piece is pulled, a pull in
// progress is cancelled, and the body is closed with its last chunk.
// Used on the connection's event loop only.
struct PullStop {
  bool requested = false;
  boost::asio::cancellation_signal signal;

  void request() {
    requested = true;
    signal.emit(boost::asio::cancellation_type::terminal);
  }
};

// A chunked reply pulled from `source` (one that declares its length goes
// through write_sized instead); false once the peer is gone, stopped
// taking bytes for `watch.stall`, or the source failed after the header went
// out. `stop` may end it early. The watch does not run while a piece is pulled.
Async<bool> write_streamed(boost::beast::tcp_stream& stream, const Response& res,
                           std::shared_ptr<BodyStream> source, bool head, bool keep_alive,
                           unsigned version, WriteWatch watch, PullStop* stop = nullptr);

// Half-closes, then drops whatever the peer still sends for `linger`, so that it
// reads the reply instead of a reset.
Async<void> lingering_close(boost::beast::tcp_stream& stream, std::chrono::milliseconds linger);

}  // namespace halvane::http::detail
