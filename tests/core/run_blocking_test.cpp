// run_blocking: the work runs on a pool thread, the coroutine resumes on its
// own executor with the work's value, and an exception from the work reaches
// the awaiting coroutine. A loop destroyed while its work still runs is
// never touched by the pool thread afterwards, nor is a loop torn down just
// after its coroutine has resumed.

#include "core/async/run_blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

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

// The guarded form: an exception on the pool becomes the internal error
// "{label}：{what}"; a value, a failure the work gave itself and no value at
// all come through as they are.
TEST(RunBlocking, TheGuardedFormTurnsAnExceptionIntoAnInternalError) {
  using quarn_core::ErrorKind;
  using quarn_core::Result;
  // "value <n>", or "<kind> <message>" with the kind as a number.
  const auto text = [](const Result<int>& r) {
    if (r) return "value " + std::to_string(*r);
    return std::to_string(static_cast<int>(r.error().kind())) + " " + r.error().message();
  };
  const std::string internal = std::to_string(static_cast<int>(ErrorKind::internal));
  const std::string refused = std::to_string(static_cast<int>(ErrorKind::invalid_input));
  struct Row {
    const char* label;
    std::function<Result<int>()> work;
    std::string want;
  };
  const Row rows[] = {
      {"a value", [] { return Result<int>(7); }, "value 7"},
      {"its own failure, kind kept",
       [] { return Result<int>(quarn_core::fail(ErrorKind::invalid_input, "不行")); },
       refused + " 不行"},
      {"a std::exception", []() -> Result<int> { throw std::runtime_error("disk gone"); },
       internal + " 读取失败：disk gone"},
      {"anything else thrown", []() -> Result<int> { throw 3; }, internal + " 读取失败：未知异常"},
  };
  for (const Row& row : rows) {
    const auto got = run_on_own_thread([&]() -> Async<Result<int>> {
      co_return co_await quarn_core::run_guarded("读取失败", [&] { return row.work(); });
    }());
    EXPECT_EQ(text(got), row.want) << row.label;
  }

  // Plain values and no value at all become a Result and a Status.
  const auto plain = run_on_own_thread([]() -> Async<std::string> {
    const Result<std::string> word = co_await quarn_core::run_guarded("x", [] {
      return std::string("done");
    });
    const quarn_core::Status none = co_await quarn_core::run_guarded("清理", [] {});
    const quarn_core::Status broke = co_await quarn_core::run_guarded(
        "清理", [] { throw std::logic_error("坏了"); });
    co_return *word + "|" + (none ? "ok" : "failed") + "|" + broke.error().message();
  }());
  EXPECT_EQ(plain, "done|ok|清理：坏了");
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

// Watches the copies of a loop's executor. A copy released off the loop once
// a resumption has been handed over waits a little for the loop's context to
// be torn down: a strand's last copy reaches into its context's strand
// service when released, so seeing the teardown there is the fault.
struct ExecutorWatch {
  std::thread::id loop = std::this_thread::get_id();
  std::atomic<bool> handed_over = false;
  std::atomic<bool> released_after_teardown = false;
  std::mutex mutex;
  std::condition_variable changed;
  bool torn_down = false;

  void released() {
    if (std::this_thread::get_id() == loop || !handed_over) return;
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return torn_down; }))
      released_after_teardown = true;
  }
  void tear_down() {
    const std::lock_guard lock(mutex);
    torn_down = true;
    changed.notify_all();
  }
};

// Marks the teardown from the context's own destruction, which begins only
// once every service of the context has been shut down.
class TeardownMark final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  TeardownMark(asio::execution_context& context, std::shared_ptr<ExecutorWatch> watch)
      : asio::execution_context::service(context), watch_(std::move(watch)) {}
  ~TeardownMark() override { watch_->tear_down(); }

 private:
  void shutdown() override {}
  std::shared_ptr<ExecutorWatch> watch_;
};

asio::execution_context::id TeardownMark::id;

// The loop's own executor, every copy of it reported to the watch.
template <class Inner>
class WatchedExecutor {
 public:
  WatchedExecutor(Inner inner, std::shared_ptr<ExecutorWatch> watch) noexcept
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  WatchedExecutor(const WatchedExecutor&) noexcept = default;
  WatchedExecutor(WatchedExecutor&&) noexcept = default;
  WatchedExecutor& operator=(const WatchedExecutor&) noexcept = default;
  WatchedExecutor& operator=(WatchedExecutor&&) noexcept = default;
  ~WatchedExecutor() {
    if (watch_) watch_->released();
  }

  template <class F>
  void execute(F&& f) const {
    if (std::this_thread::get_id() != watch_->loop) watch_->handed_over = true;
    inner_.execute(std::forward<F>(f));
  }
  template <class P>
  auto query(const P& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> WatchedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), watch_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> WatchedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), watch_};
  }
  friend bool operator==(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.watch_ == b.watch_;
  }
  friend bool operator!=(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class WatchedExecutor;
  Inner inner_;
  std::shared_ptr<ExecutorWatch> watch_;
};

// A task runs on a strand, and a test's loop is destroyed as soon as its
// coroutine has ended. Everything the pool thread holds of that loop must be
// gone by then.
TEST(RunBlocking, ThePoolThreadLetsGoOfTheLoopBeforeTheLoopCanGo) {
  const auto watch = std::make_shared<ExecutorWatch>();
  {
    quarn_core::BlockingPool pool(1);
    bool resumed = false;
    {
      asio::io_context ioc;
      asio::make_service<TeardownMark>(ioc, watch);
      const WatchedExecutor<asio::io_context::executor_type> executor(ioc.get_executor(), watch);
      asio::co_spawn(
          executor,
          [&]() -> Async<void> {
            co_await run_blocking(pool, [] {});
            resumed = true;
          },
          asio::detached);
      ioc.run();
    }
    EXPECT_TRUE(resumed);
  }  // the pool joins its thread
  EXPECT_TRUE(watch->handed_over) << "the resumption was not posted from the pool thread";
  EXPECT_FALSE(watch->released_after_teardown)
      << "the pool thread released a copy of the loop's executor after the loop was torn down";
}

}  // namespace
