#pragma once
// Reading a request from the connection: the header under its deadlines, and
// the body straight from the parser, read only when asked for. Chunk lines and
// trailers fall under the header limit, which is also the read buffer's size
// limit, so no part of a request can grow memory without bound.

#include "server/http/body.hpp"
#include "server/http/detail/beast_types.hpp"
#include "server/http/detail/deadline.hpp"

#include <chrono>
#include <optional>

namespace halvane::http::detail {

struct ReadRules {
  std::size_t header_limit = 64 * 1024;
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds body_timeout{30'000};
};

enum class HeaderEnd {
  ready,
  closed,     // the peer left, stayed idle too long, or the server stops: no reply
  timed_out,  // the header did not arrive in time: 408
  too_large,  // 431
  malformed,  // 400
};

// Reads one request header into `parser`; a request line must start within the
// idle time-out and the whole header must follow within the header time-out.
Async<HeaderEnd> read_request_header(boost::beast::tcp_stream& stream,
                                     boost::beast::flat_buffer& buffer, Parser& parser,
                                     Deadline& deadline, const ReadRules& rules);

class ParserBodySource final : public BodySource {
 public:
  ParserBodySource(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                   Parser& parser, Deadline& deadline, const ReadRules& rules,
                   bool expect_continue);

  [[nodiscard]] std::optional<std::uint64_t> content_length() const override;
  [[nodiscard]] bool finished() const override { return parser_.is_done(); }
  Async<std::expected<std::size_t, BodyError>> read_some(std::span<char> buf) override;
  void expect_at_most(std::uint64_t remaining) override;

  // The client still waits for "100 Continue" before it sends the body.
  [[nodiscard]] bool awaiting_continue() const { return expect_continue_ && !continued_; }
  // Why a read failed; every later read fails the same way at once.
  [[nodiscard]] const std::optional<BodyError>& failure() const { return failure_; }

 private:
  std::unexpected<BodyError> fail(BodyError::Kind kind, std::string cause);

  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  Deadline& deadline_;
  const ReadRules& rules_;
  bool expect_continue_;
  bool continued_ = false;
  std::optional<BodyError> failure_;
};

}  // namespace halvane::http::detail
