#pragma once
// The Beast types shared by the connection's pieces (included only by them).

#include "server/http/async.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace halvane::http::detail {

// Bodies are read through a caller-supplied buffer, so no body is ever held by the parser.
using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

}  // namespace halvane::http::detail
