#include "server/main/shutdown_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "server/logging/init.hpp"

namespace halvane::main {

namespace asio = boost::asio;

quarn_core::Async<void> shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code int_ec, term_ec;
  signals.add(SIGINT, int_ec);
  signals.add(SIGTERM, term_ec);
  if (!int_ec && !term_ec) {
    auto [ec, n] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled: serving ended on its own and nobody waits for a stop any more.
    if (ec == asio::error::operation_aborted) co_return;
  }
  logging::logger("halvane").info("收到退出信号，正在停止");
}

}  // namespace halvane::main
