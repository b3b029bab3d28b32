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

// A reply whose body is at hand; a HEAD reply gets the same header and no body.
// The header is formatted into `scratch`, the connection's own buffer. False
// when the peer is gone.
Async<bool> write_fixed(boost::beast::tcp_stream& stream, const Response& res, bool head,
                        bool keep_alive, unsigned version, std::string& scratch);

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

// A chunked reply pulled from `source`; false once the peer is gone or the
// source failed after the header went out. `stop` may end it early.
Async<bool> write_streamed(boost::beast::tcp_stream& stream, const Response& res,
                           std::shared_ptr<BodyStream> source, bool head, bool keep_alive,
                           unsigned version, PullStop* stop = nullptr);

// Half-closes, then drops whatever the peer still sends for `linger`, so that it
// reads the reply instead of a reset.
Async<void> lingering_close(boost::beast::tcp_stream& stream, std::chrono::milliseconds linger);

}  // namespace halvane::http::detail
