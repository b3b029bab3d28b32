// The blocking check: a thread running an event loop is marked while it runs
// it, a blocking-pool job is not, and a blocking primitive called on a marked
// thread aborts the sanitizer build with the primitive's name.

#include "core/async/loop_thread.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/async/run_blocking.hpp"
#include "core/sqlite/connection.hpp"
#include "support/run_awaitable.hpp"

namespace {

using quarn_core::Async;
using quarn_core::on_loop_thread;
using quarn_core::sqlite::Connection;
using quarn_core::sqlite::OpenFlags;

// Shared by the pool test, where the open must succeed, and the death test, where it must never
// get that far.
constexpr OpenFlags kMemory = OpenFlags::read_write | OpenFlags::create | OpenFlags::memory;

// Samples are taken inside the coroutine and returned, so the test body compares them after the
// runner has finished.
struct Seen {
  bool in_coroutine = false;
  bool in_pool_job = false;
  bool after_job = false;
  bool opened_on_pool = false;
};

TEST(LoopThread, TheRunnerMarksItsThreadAndPoolJobsAreUnmarked) {
  EXPECT_FALSE(on_loop_thread());
  const Seen seen = halvane_test::run_awaitable([]() -> Async<Seen> {
    Seen s;
    s.in_coroutine = on_loop_thread();
    // The job writes through a reference into the coroutine frame. That holds because the
    // coroutine is suspended until the job is done, so s outlives the write and the next sample
    // comes after it.
    s.opened_on_pool = co_await quarn_core::run_blocking([&s] {
      s.in_pool_job = on_loop_thread();
      return Connection::open(":memory:", kMemory).has_value();
    });
    s.after_job = on_loop_thread();
    co_return s;
  }());
  EXPECT_TRUE(seen.in_coroutine);
  EXPECT_FALSE(seen.in_pool_job);
  EXPECT_TRUE(seen.after_job);
  EXPECT_TRUE(seen.opened_on_pool);
  EXPECT_FALSE(on_loop_thread()) << "the mark outlived the runner";
}

TEST(LoopThread, MarksNestAndAnOffLoopScopeClearsForItsExtentOnly) {
  {
    // Outer marks, off clears, inner marks again. Leaving the inner block destroys inner and then
    // off, and the outer mark must show once more.
    const quarn_core::LoopThreadMark outer;
    {
      const quarn_core::OffLoopScope off;
      EXPECT_FALSE(on_loop_thread());
      const quarn_core::LoopThreadMark inner;
      EXPECT_TRUE(on_loop_thread());
    }
    EXPECT_TRUE(on_loop_thread());
  }
  EXPECT_FALSE(on_loop_thread());
}

TEST(LoopThreadDeathTest, ASqliteCallOnALoopAbortsNamingThePrimitive) {
#ifndef QUARN_CHECK_LOOP_BLOCKING
  GTEST_SKIP() << "the check is built into the sanitizer build only";
#else
  // The threadsafe style runs the test binary afresh for the dying statement instead of carrying
  // on from a bare fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(halvane_test::run_awaitable([]() -> Async<void> {
                 (void)Connection::open(":memory:", kMemory);
                 // This keyword makes the lambda a coroutine. Without it the body would be a plain
                 // function, run before the runner was entered.
                 co_return;
               }()),
               "blocking call on an event-loop thread: SQLite open");
#endif
}

}  // namespace
