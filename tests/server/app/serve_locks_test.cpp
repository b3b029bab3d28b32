// The project lock serves its waiters in arrival order, even while its holder
// awaits, and resumes each on its own event loop; the snapshot permits let two
// through and hold the third back, and once closed turn the waiting and the
// later callers away; the wake-up watch collapses notifications into one
// wake-up; each event loop keeps to a CPU of its own.

#include "core/async/async_semaphore.hpp"
#include "server/runtime/event_loops.hpp"
#include "core/async/wake_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarn_core::AsyncMutex;
using quarn_core::AsyncSemaphore;
using quarn_core::Async;

// Puts only the calling coroutine to sleep: the timer runs on that coroutine's own executor, so
// the thread stays free for other work. The timer is a local of the coroutine frame and so lives
// until the wait ends.
Async<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Filled by coroutines running on several pool threads, hence the mutex in add. The tests read
// events directly, without the mutex, which is sound only after every future has been collected.
struct Log {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    const std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
};

// Arrivals are staggered at 0, 20, 40 and 60 ms while the first holder keeps the lock until about
// 150 ms, so the other three must queue in a known order.
TEST(ProjectLock, WaitersAreServedInArrivalOrderWhileTheHolderWaits) {
  asio::thread_pool pool(4);
  quarn_core::AsyncMutex lock;
  Log log;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};

  // The coroutine reaches its captures through the closure object, so hold has to stay a named
  // local that outlives every run; collecting all futures below ensures that. The name and the
  // durations are taken by value and live in each coroutine's own frame.
  auto hold = [&](std::string name, std::chrono::milliseconds arrive,
                  std::chrono::milliseconds keep) -> Async<void> {
    co_await pause_for(arrive);
    auto guard = co_await lock.lock();
    const int now = ++inside;
    // The load and the store are separate steps, which is enough while the lock admits one
    // coroutine at a time.
    most_inside = std::max(most_inside.load(), now);
    log.add(name);
    co_await pause_for(keep);  // holding the lock across a wait
    // The count drops while guard is still held, as guard is destroyed only when the body ends.
    // The next holder therefore cannot find the previous one still counted.
    --inside;
  };
  std::vector<std::future<void>> done;
  done.push_back(asio::co_spawn(pool, hold("holder", 0ms, 150ms), asio::use_future));
  done.push_back(asio::co_spawn(pool, hold("first", 20ms, 10ms), asio::use_future));
  done.push_back(asio::co_spawn(pool, hold("second", 40ms, 10ms), asio::use_future));
  done.push_back(asio::co_spawn(pool, hold("third", 60ms, 10ms), asio::use_future));
  // At 100 ms the holder is still inside (0 to 150 ms) and the arrivals of 20, 40 and 60 ms are
  // waiting, so the attempt below meets both a held lock and a queue.
  std::this_thread::sleep_for(100ms);
  // Three are queued behind the holder; nobody may slip past them.
  EXPECT_FALSE(lock.try_lock());
  // get waits for the coroutine and rethrows what it threw. After the last one no writer is left,
  // so the log can be read without its mutex.
  for (auto& d : done) d.get();

  EXPECT_EQ(log.events, (std::vector<std::string>{"holder", "first", "second", "third"}));
  EXPECT_EQ(most_inside, 1);
  EXPECT_TRUE(lock.try_lock()) << "the lock was not given back";
}

// Pid 0 means the calling thread, so this has to run on the thread being asked about; the test
// below posts it to each loop for that reason. The result is in ascending order, and empty if the
// mask cannot be read.
std::vector<int> cpus_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Loops woken together must not queue on one CPU: with one loop per CPU of
// the mask, each loop thread may run on one only, a different one each; with
// more or fewer loops they are left to the scheduler.
TEST(EventLoops, WithOneLoopPerCpuEachKeepsToItsOwn) {
  const std::vector<int> mask = cpus_of_this_thread();
  ASSERT_FALSE(mask.empty());
  struct Case {
    std::string label;
    std::size_t loops;
    bool pinned;
  };
  // With a mask of four CPUs the cases are 4 loops pinned, then 5 and 3 loops not pinned.
  std::vector<Case> cases{{"one loop per CPU", mask.size(), true},
                          {"one loop more than CPUs", mask.size() + 1, false}};
  // On a mask of one CPU this case would ask for zero loops, so it is left out.
  if (mask.size() > 1) cases.push_back({"one loop fewer than CPUs", mask.size() - 1, false});
  for (const Case& c : cases) {
    halvane::runtime::EventLoops loops(c.loops);
    loops.start();
    std::vector<int> taken;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      // The function runs on the thread of loop i and the future carries its mask back; calling it
      // directly would give the mask of the test thread.
      const std::vector<int> cpus =
          asio::post(loops.executor(i), asio::use_future(cpus_of_this_thread)).get();
      if (!c.pinned) {
        EXPECT_EQ(cpus, mask) << c.label << ": loop " << i;
        continue;
      }
      // This must end the test on failure, since cpus[0] is read next.
      ASSERT_EQ(cpus.size(), 1U) << c.label << ": loop " << i;
      EXPECT_TRUE(std::ranges::find(mask, cpus[0]) != mask.end()) << c.label << ": loop " << i;
      // taken holds the CPUs of the earlier loops of this case, so a repeat means two loops were
      // pinned to the same one.
      EXPECT_TRUE(std::ranges::find(taken, cpus[0]) == taken.end())
          << c.label << ": loop " << i << " shares CPU " << cpus[0];
      taken.push_back(cpus[0]);
    }
    loops.stop();
    // A caller left pinned would also spoil the next case, because new threads inherit the mask of
    // the thread that creates them.
    EXPECT_EQ(cpus_of_this_thread(), mask) << c.label << ": the caller's own mask is left alone";
  }
}

TEST(ProjectLock, AWaiterResumesOnItsOwnLoopWhenAnotherLoopReleases) {
  halvane::runtime::EventLoops loops(2);
  loops.start();
  // Blocks the calling thread until loop i has answered, so it may be called only from outside the
  // loops. The ids serve as the identity of each loop in the final comparison.
  auto thread_of = [&](std::size_t i) {
    return asio::co_spawn(
               loops.executor(i),
               []() -> Async<std::thread::id> { co_return std::this_thread::get_id(); },
               asio::use_future)
        .get();
  };
  const auto holder_thread = thread_of(0);
  const auto waiter_thread = thread_of(1);
  ASSERT_NE(holder_thread, waiter_thread);

  quarn_core::AsyncMutex lock;
  std::promise<void> held;
  // The lambda itself is handed over, not the result of calling it, so co_spawn keeps the closure
  // and its captures alive as long as the coroutine runs.
  auto holder = asio::co_spawn(
      loops.executor(0),
      [&]() -> Async<void> {
        auto guard = co_await lock.lock();
        // Signals that the lock is taken. Without this step the waiter could be first to the lock,
        // would never have to wait, and the test would prove nothing about resumption.
        held.set_value();
        co_await pause_for(100ms);  // released on loop 0
      },
      asio::use_future);
  held.get_future().wait();
  auto waiter = asio::co_spawn(
      loops.executor(1),
      [&]() -> Async<std::thread::id> {
        auto guard = co_await lock.lock();
        // Read after the await, so the id is that of the thread which resumed the coroutine once
        // loop 0 gave the lock back.
        co_return std::this_thread::get_id();
      },
      asio::use_future);
  holder.get();
  EXPECT_EQ(waiter.get(), waiter_thread) << "the waiter resumed on the releasing loop";
}

TEST(SnapshotPermits, TheThirdWaitsUntilOneOfTwoHoldersReleases) {
  asio::thread_pool pool(4);
  quarn_core::AsyncSemaphore permits(2);
  Log log;

  // With two permits, a and b enter at once and c, arriving at 30 ms, has to wait. When a leaves
  // at about 100 ms c gets in, well before b leaves at about 200 ms.
  auto take = [&](std::string name, std::chrono::milliseconds arrive,
                  std::chrono::milliseconds keep) -> Async<void> {
    co_await pause_for(arrive);
    auto permit = co_await permits.acquire();
    EXPECT_TRUE(permit.has_value());
    log.add(name + " in");
    co_await pause_for(keep);
    // Logged while the permit is still held, so "a out" is in the log before the permit can pass
    // to c.
    log.add(name + " out");
  };
  std::vector<std::future<void>> done;
  done.push_back(asio::co_spawn(pool, take("a", 0ms, 100ms), asio::use_future));
  done.push_back(asio::co_spawn(pool, take("b", 0ms, 200ms), asio::use_future));
  done.push_back(asio::co_spawn(pool, take("c", 30ms, 10ms), asio::use_future));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(permits.available(), 0u);
  EXPECT_EQ(permits.waiting(), 1u);
  for (auto& d : done) d.get();

  const auto& e = log.events;
  // Gives the position of an event in the log. A missing event yields the log's size, which is
  // greater than any real position.
  const auto at = [&](const std::string& s) {
    return std::find(e.begin(), e.end(), s) - e.begin();
  };
  EXPECT_GT(at("c in"), at("a out")) << "the third ran before a permit came back";
  EXPECT_LT(at("c in"), at("b out")) << "the third waited for both holders";
  EXPECT_EQ(permits.available(), 2u);
}

TEST(SnapshotPermits, ClosingTurnsAwayTheWaitingAndTheLaterButKeepsTheHeld) {
  asio::thread_pool pool(2);
  quarn_core::AsyncSemaphore permits(1);
  // Takes the only permit, so the acquire below has to wait.
  std::optional<quarn_core::AsyncSemaphore::Permit> held = permits.try_acquire();
  ASSERT_TRUE(held);

  // Only the yes or no leaves the coroutine; a permit, if one were granted, would be destroyed
  // with the temporary optional.
  auto waiter = asio::co_spawn(
      pool, [&]() -> Async<bool> { co_return (co_await permits.acquire()).has_value(); },
      asio::use_future);
  while (permits.waiting() == 0) std::this_thread::sleep_for(1ms);
  permits.close();
  // The bounded wait ends the test here if close failed to wake the waiter; get alone would block
  // for good.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "the waiter was left hanging";
  EXPECT_FALSE(waiter.get()) << "a waiter got a permit from a closed semaphore";
  EXPECT_EQ(permits.waiting(), 0u);

  held.reset();  // given back after the close
  // A permit returned after the close is counted again, yet try_acquire still refuses. The refusal
  // thus comes from the closed state and not from a lack of permits.
  EXPECT_EQ(permits.available(), 1u);
  EXPECT_FALSE(permits.try_acquire());
  auto later = asio::co_spawn(
      pool, [&]() -> Async<bool> { co_return (co_await permits.acquire()).has_value(); },
      asio::use_future);
  EXPECT_FALSE(later.get());
  EXPECT_TRUE(permits.closed());
}

TEST(WakeWatch, NotificationsWhileBusyCollapseIntoOneWakeUp) {
  asio::thread_pool pool(2);
  quarn_core::WakeSender wake;
  EXPECT_EQ(wake.generation(), 0u);
  EXPECT_EQ(wake.receiver_count(), 0u);

  auto rx = wake.subscribe();
  EXPECT_EQ(wake.receiver_count(), 1u);
  wake.notify();
  wake.notify();
  // Both notifications came before this wait, so changed has to notice that the receiver is behind
  // and finish at once. One completion moves seen from 0 to 2.
  auto first = asio::co_spawn(pool, rx.changed(), asio::use_future);
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(rx.seen(), 2u);

  // Nothing new: the next wait blocks until the next notify.
  auto second = asio::co_spawn(pool, rx.changed(), asio::use_future);
  // The timeout shows that the second notification left no further wake-up behind. The same
  // pending wait is then finished by the third notify.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  wake.notify();
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(rx.seen(), 3u);

  // A late subscriber has seen everything so far.
  auto late = wake.subscribe();
  EXPECT_EQ(late.seen(), 3u);
  { auto gone = std::move(late); }
  // Moving late into gone must not count the receiver twice, and destroying gone must take it off
  // the count: two subscribers become one, which is rx.
  EXPECT_EQ(wake.receiver_count(), 1u);
}

}  // namespace
