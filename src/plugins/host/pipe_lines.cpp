/*
 * Hands out capped lines one at a time, reading from the pipe when the buffered bytes are used up.
 * What a read holds beyond the line just completed stays between begin_ and end_ for the next
 * call.
 */
#include "plugins/host/pipe_lines.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_plugins::host {

namespace asio = boost::asio;

quarn_core::Async<quarn_core::Result<PipeRead>> PipeLines::next(
    asio::posix::stream_descriptor& pipe) {
  for (;;) {
    while (begin_ < end_) {
      begin_ += line_.take(std::string_view(buffer_->data() + begin_, end_ - begin_));
      if (line_.complete()) co_return line_.finish();
    }
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(*buffer_),
                                                 asio::as_tuple(asio::use_awaitable));
    begin_ = 0;
    end_ = n;
    if (n > 0) continue;
    // At the end of the stream an unfinished tail comes back first; the following call then
    // reports PipeEnded.
    if (ec == asio::error::eof || !ec) co_return line_.finish();
    co_return quarn_core::fail(quarn_core::ErrorKind::upstream,
                               fmt::format("读插件输出失败：{}", ec.message()));
  }
}

}  // namespace quarn_plugins::host
