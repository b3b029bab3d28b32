// The blocking pool's threads: the ceiling, jobs beyond it waiting in order
// and finished before the pool goes, and work that comes one job at a time
// staying on one thread.

#include "core/async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarn_core::BlockingPool;

TEST(BlockingPool, JobsBeyondTheCeilingWaitInOrderAndRunBeforeThePoolGoes) {
  std::mutex mutex;
  std::vector<int> order;
  {
    BlockingPool pool(2);
    std::latch both_in(2);
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    for (int i = 0; i < 2; ++i)
      pool.post([&, released] {
        both_in.count_down();
        released.wait();
      });
    both_in.wait();
    for (int i = 0; i < 6; ++i)
      pool.post([&, i] {
        const std::lock_guard lock(mutex);
        order.push_back(i);
      });
    EXPECT_EQ(pool.thread_count(), 2u);
    go.set_value();
  }
  // The two threads take the queue from its front; each job runs once.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::set<int>(order.begin(), order.end()), (std::set<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_LT(std::find(order.begin(), order.end(), 0), std::find(order.begin(), order.end(), 5));
}

// After a burst has made many threads, jobs posted one after another go to
// the thread idle last: handed round the idle threads, each job would leave
// its freed memory in another allocator arena.
TEST(BlockingPool, OneJobAtATimeStaysOnOneThread) {
  BlockingPool pool(8);
  std::latch all_in(8);
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  for (int i = 0; i < 8; ++i)
    pool.post([&, released] {
      all_in.count_down();
      released.wait();
    });
  all_in.wait();
  ASSERT_EQ(pool.thread_count(), 8u);
  go.set_value();
  std::this_thread::sleep_for(200ms);  // every thread back to waiting

  std::set<std::thread::id> seen;
  for (int i = 0; i < 40; ++i) {
    std::promise<std::thread::id> ran;
    pool.post([&ran] { ran.set_value(std::this_thread::get_id()); });
    seen.insert(ran.get_future().get());
    std::this_thread::sleep_for(2ms);  // the thread back among the idle
  }
  // Under load the thread that ran a job may still not be idle when the next
  // comes, so two may take turns; handed round, all eight would.
  EXPECT_LE(seen.size(), 2u);
  EXPECT_EQ(pool.thread_count(), 8u);
}

}  // namespace
