#pragma once
// Writing a streamed reply whose length is declared up front: one
// Content-Length header and the pieces as raw bytes, no chunking. Nothing can
// mark such a body as broken once the header is out, so a stream that ends
// short of its length, fails, or is stopped by a drain closes the connection
// and the peer sees fewer bytes than announced.

#include "server/http/detail/beast_types.hpp"
#include "server/http/detail/reply_writer.hpp"
#include "server/http/response.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace halvane::http {
class BodyStream;
}

namespace halvane::http::detail {

// True when the whole declared length went out (a HEAD reply: the header);
// false once the peer is gone, stalled for `watch.stall`, or the body was cut.
// Pieces beyond the declared length are not sent.
Async<bool> write_sized(boost::beast::tcp_stream& stream, const Response& res,
                        std::shared_ptr<BodyStream> source, std::uint64_t length, bool head,
                        bool keep_alive, unsigned version, WriteWatch watch, PullStop* stop);

}  // namespace halvane::http::detail
