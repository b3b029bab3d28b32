/*
 * Parses a raw HTTP message held in a Beast test stream in two stages. The constructor reads the
 * header synchronously and copies it into the project's Request, then attaches a Source as the
 * body. Source later pulls body bytes through the same stream, buffer and parser, so bytes that
 * arrived along with the header are not lost. The two functions at the end build raw messages to
 * feed in.
 */
#include "server/support/beast_request.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <stdexcept>

namespace halvane_test {

namespace bhttp = boost::beast::http;

class BeastRequest::Source final : public halvane::http::BodySource {
 public:
  explicit Source(BeastRequest& owner) : o_(owner) {}

  [[nodiscard]] std::optional<std::uint64_t> content_length() const override {
    // A declared length is passed on; with neither a length nor chunked coding the body counts as
    // 0 bytes, and chunked yields nullopt because the size is unknown up front.
    if (const auto cl = o_.parser_.content_length()) return *cl;
    if (!o_.parser_.chunked()) return 0;
    return std::nullopt;
  }
  [[nodiscard]] bool finished() const override { return o_.parser_.is_done(); }

  quarn_core::Async<std::expected<std::size_t, halvane::http::BodyError>> read_some(
      std::span<char> buf) override {
    // Counts calls rather than bytes, so the call that finds the message finished and returns 0 is
    // counted too.
    ++reads;
    for (;;) {
      if (o_.parser_.is_done()) co_return std::size_t{0};
      auto& body = o_.parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      auto [ec, n] = co_await bhttp::async_read(o_.stream_, o_.buffer_, o_.parser_,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
      // need_buffer means the caller's span is full while more body may follow, which is normal
      // for a buffer body and not a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec)
        co_return std::unexpected(
            halvane::http::BodyError{halvane::http::BodyError::Kind::read_failed, ec.message()});
      // Beast lowers body.size by what it wrote: a 5-byte body read into an 8-byte span leaves 3,
      // so 5 is returned. A read that yields no body bytes loops again, since returning 0 would
      // signal the end.
      const std::size_t got = buf.size() - body.size;
      if (got > 0) co_return got;
    }
  }

  int reads = 0;

 private:
  BeastRequest& o_;
};

BeastRequest::BeastRequest(boost::asio::io_context& ioc, std::string_view raw)
    : stream_(ioc), source_(std::make_unique<Source>(*this)) {
  stream_.append(raw);
  // With the sending side closed, a body shorter than declared ends in a read error instead of
  // waiting for more bytes.
  stream_.close_remote();
  parser_.body_limit(boost::none);  // the route's limit is the body reader's
  boost::beast::error_code ec;
  bhttp::read_header(stream_, buffer_, parser_, ec);
  if (ec) throw std::runtime_error("request header: " + ec.message());
  const auto& msg = parser_.get();
  halvane::http::HeaderMap headers;
  for (const auto& f : msg) headers.add(std::string(f.name_string()), std::string(f.value()));
  request_ = halvane::http::Request(std::string(msg.method_string()), std::string(msg.target()),
                                    std::move(headers));
  request_.set_body(halvane::http::Body(source_.get()));
}

// Defined here because the unique_ptr needs Source to be a complete type when it deletes it.
BeastRequest::~BeastRequest() = default;

int BeastRequest::body_reads() const { return source_->reads; }

std::string raw_request(std::string_view header_lines, std::string_view body,
                        std::string_view target) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}",
                     target, header_lines, body.size(), body);
}

std::string raw_chunked(std::string_view header_lines, std::string_view body, std::size_t piece,
                        std::string_view target) {
  std::string out =
      fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Transfer-Encoding: chunked\r\n\r\n",
                  target, header_lines);
  // A 10-byte body with piece 4 gives chunks of 4, 4 and 2, sizes written in hex. The piece must
  // be at least 1 for the loop to advance; an empty body leaves just the closing zero chunk.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace halvane_test
