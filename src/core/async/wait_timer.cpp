/*
 * Suspends the awaiting coroutine on a steady timer bound to that coroutine's own executor, and
 * hands out one stateless instance, built on first use, that all callers share.
 */
#include "core/async/wait_timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_core {

namespace {

class SteadyWaitTimer final : public WaitTimer {
 public:
  Async<void> wait(std::chrono::milliseconds duration) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

const WaitTimer& steady_wait_timer() {
  static const SteadyWaitTimer timer;
  return timer;
}

}  // namespace quarn_core
