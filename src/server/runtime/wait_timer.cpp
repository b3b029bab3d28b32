/*
 * Waits by suspending the calling coroutine on a timer of its own, made on that coroutine's
 * executor, so no thread is blocked. One stateless instance, built on first use, serves all
 * callers.
 */
#include "server/runtime/wait_timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvane::runtime {

namespace {

class SteadyWaitTimer final : public WaitTimer {
 public:
  quarn_core::Async<void> wait(std::chrono::milliseconds duration) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

const WaitTimer& steady_wait_timer() {
  static const SteadyWaitTimer timer;
  return timer;
}

}  // namespace halvane::runtime
