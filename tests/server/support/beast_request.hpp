#pragma once
// A request read in-process from Beast's test stream: the header at once, the
// body only when something asks the request's Body for it, through the same
// buffer-body parser the connection uses. No socket is opened.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/body.hpp"
#include "server/http/request.hpp"

namespace halvane_test {

class BeastRequest {
 public:
  // `raw` is the whole request as sent; the sender then closes its side.
  BeastRequest(boost::asio::io_context& ioc, std::string_view raw);
  ~BeastRequest();
  BeastRequest(const BeastRequest&) = delete;
  BeastRequest& operator=(const BeastRequest&) = delete;

  [[nodiscard]] halvane::http::Request& request() { return request_; }
  // Reads the body source was asked for.
  [[nodiscard]] int body_reads() const;
  // The parser reached the end of the message.
  [[nodiscard]] bool body_done() const { return parser_.is_done(); }

 private:
  class Source;
  boost::beast::test::stream stream_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser_;
  std::unique_ptr<Source> source_;
  halvane::http::Request request_;
};

// "POST {target}" with the given header lines (each ending in CRLF) and body
// under Content-Length.
[[nodiscard]] std::string raw_request(std::string_view header_lines, std::string_view body,
                                      std::string_view target = "/api/x");
// The same body sent chunked, in pieces of `piece` bytes.
[[nodiscard]] std::string raw_chunked(std::string_view header_lines, std::string_view body,
                                      std::size_t piece, std::string_view target = "/api/x");

}  // namespace halvane_test
