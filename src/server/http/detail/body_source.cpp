#include "server/http/detail/body_source.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace halvane::http::detail {
namespace {

constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

std::optional<std::uint64_t> ParserBodySource::content_length() const {
  if (const auto cl = parser_.content_length()) return *cl;
  if (!parser_.chunked()) return 0;  // a request with neither has no body
  return std::nullopt;
}

Async<std::expected<std::size_t, std::string>> ParserBodySource::read_some(std::span<char> buf) {
  if (awaiting_continue()) {
    continued_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] =
        co_await boost::asio::async_write(stream_, boost::asio::buffer(kContinue), kTuple);
    if (ec) co_return std::unexpected(ec.message());
  }
  for (;;) {
    if (parser_.is_done()) co_return std::size_t{0};
    auto& body = parser_.get().body();
    body.data = buf.data();
    body.size = buf.size();
    auto [ec, n] = co_await boost::beast::http::async_read(stream_, buffer_, parser_, kTuple);
    if (ec == boost::beast::http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(ec.message());
    const std::size_t got = buf.size() - body.size;
    if (got > 0) co_return got;
  }
}

}  // namespace halvane::http::detail
