#pragma once
// Body bytes straight from the connection's parser, read only when asked for.

#include "server/http/body.hpp"
#include "server/http/detail/beast_types.hpp"

namespace halvane::http::detail {

class ParserBodySource final : public BodySource {
 public:
  ParserBodySource(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                   Parser& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  [[nodiscard]] std::optional<std::uint64_t> content_length() const override;
  [[nodiscard]] bool finished() const override { return parser_.is_done(); }
  Async<std::expected<std::size_t, std::string>> read_some(std::span<char> buf) override;

  // The client still waits for "100 Continue" before it sends the body.
  [[nodiscard]] bool awaiting_continue() const { return expect_continue_ && !continued_; }

 private:
  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool continued_ = false;
};

}  // namespace halvane::http::detail
