// run_blocking: the work runs on a pool thread, the coroutine resumes on its
// own executor with the work's value, and an exception from the work reaches
// the awaiting coroutine. A loop destroyed while its work still runs is
// never touched by the pool thread afterwards.

#include "core/async/run_blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using quarn_core::Async;
using quarn_core::run_blocking;

struct Threads {
  std::thread::id work;
  std::thread::id before;
  std::thread::id after;
};

template <class T>
T run_on_own_thread(Async<T> work) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, std::move(work), asio::use_future);
  std::thread loop([&] { ioc.run(); });
  loop.join();
  return done.get();
}

TEST(RunBlocking, WorkRunsOffTheLoopAndTheCoroutineResumesOnIt) {
  quarn_core::BlockingPool pool(2);
  const auto t = run_on_own_thread([&]() -> Async<Threads> {
    Threads seen;
    seen.before = std::this_thread::get_id();
    // A move-only value, returned through the helper.
    auto value = co_await run_blocking(pool, [&seen] {
      seen.work = std::this_thread::get_id();
      return std::make_unique<std::string>("done");
    });
    seen.after = std::this_thread::get_id();
    EXPECT_EQ(*value, "done");
    co_await run_blocking(pool, [] {});  // the void form
    co_return seen;
  }());
  EXPECT_NE(t.work, t.before) << "the blocking work ran on the loop";
  EXPECT_EQ(t.after, t.before) << "the coroutine resumed off its own loop";
}

TEST(RunBlocking, AnExceptionFromTheWorkReachesTheAwaitingCoroutine) {
  const auto message = run_on_own_thread([]() -> Async<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(message, "disk gone");
}

// The stop of serving may tear the loops down while a task awaits blocking
// work. Under the address sanitizer, a resumption posted to the freed context
// fails this test.
TEST(RunBlocking, WorkOutlivingItsLoopLeavesTheFreedLoopAlone) {
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> resumed = false;
  {
    quarn_core::BlockingPool pool(1);
    std::optional<asio::io_context> ioc(std::in_place);
    asio::co_spawn(
        *ioc,
        [&]() -> Async<void> {
          co_await run_blocking(pool, [&] {
            started.count_down();
            release.wait();
          });
          resumed = true;
        },
        asio::detached);
    std::thread loop([&] { ioc->run_one(); });  // runs the coroutine up to the await
    started.wait();
    loop.join();
    ioc.reset();
    release.count_down();
  }  // the pool joins its thread, which has finished with the job
  EXPECT_FALSE(resumed) << "a coroutine resumed on a destroyed loop";
}

}  // namespace
