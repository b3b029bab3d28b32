// One running turn per session and a bound on all: the check-and-insert under
// contention, the stop flag's life, the guard's removal on every path and
// serving's stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/harness/run_registry.hpp"

namespace {

using quarn_agent::harness::RunRegistry;
using quarn_agent::harness::StartedRun;
using quarn_agent::harness::StartRefusal;

// The started run, or nothing when refused.
std::optional<StartedRun> start(RunRegistry& registry, std::string_view session_id) {
  auto run = registry.try_start(session_id);
  if (!run) return std::nullopt;
  return std::move(*run);
}

TEST(RunRegistry, OneTurnPerSessionUnderContention) {
  RunRegistry registry;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> turns{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each thread retries until admitted: admission waits for the guard before it.
      for (;;) {
        std::optional<StartedRun> run = start(registry, "s-1");
        if (!run) {
          std::this_thread::yield();
          continue;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        for (int k = 0; k < 200; ++k) std::this_thread::yield();
        inside.fetch_sub(1);
        ++turns;
        return;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(turns.load(), 8);
  EXPECT_FALSE(registry.is_running("s-1"));

  std::optional<StartedRun> held = start(registry, "s-1");
  ASSERT_TRUE(held);
  EXPECT_FALSE(start(registry, "s-1").has_value());
  EXPECT_TRUE(start(registry, "s-2").has_value());  // other sessions are not held up
}

TEST(RunRegistry, StopFlagLife) {
  RunRegistry registry;
  EXPECT_FALSE(registry.stop("s-1"));
  EXPECT_FALSE(registry.is_running("s-1"));
  {
    std::optional<StartedRun> run = start(registry, "s-1");
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->stop->load());     // the idle stop left nothing behind
    const auto worker_flag = run->stop;  // as a model call's worker holds it
    std::atomic<bool> seen{false};
    std::thread worker([&] {
      while (!worker_flag->load()) std::this_thread::yield();
      seen = true;
    });
    EXPECT_TRUE(registry.stop("s-1"));
    EXPECT_TRUE(registry.stop("s-1"));
    worker.join();
    EXPECT_TRUE(seen.load());
    EXPECT_TRUE(registry.is_running("s-1"));  // a stop never ends the turn itself
    EXPECT_FALSE(registry.stop("s-2"));
  }
  EXPECT_FALSE(registry.stop("s-1"));
  std::optional<StartedRun> next = start(registry, "s-1");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->stop->load());
}

TEST(RunRegistry, GuardLeavesOnAnException) {
  RunRegistry registry;
  try {
    std::optional<StartedRun> run = start(registry, "s-1");
    ASSERT_TRUE(run);
    throw std::runtime_error("turn failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(registry.is_running("s-1"));
  // A guard moved into the turn's task removes the entry once, from there.
  std::optional<StartedRun> run = start(registry, "s-1");
  ASSERT_TRUE(run);
  auto moved = std::make_optional(std::move(run->guard));
  run.reset();
  EXPECT_TRUE(registry.is_running("s-1"));
  moved.reset();
  EXPECT_FALSE(registry.is_running("s-1"));
}

TEST(RunRegistry, ServingStopCancelsAndWaits) {
  RunRegistry registry;
  EXPECT_TRUE(registry.wait_idle(std::chrono::milliseconds(0)));
  std::optional<StartedRun> a = start(registry, "a");
  std::optional<StartedRun> b = start(registry, "b");
  ASSERT_TRUE(a && b);
  int a_cancels = 0;
  a->guard.on_cancel([&] { ++a_cancels; });
  registry.cancel_all();
  registry.cancel_all();
  EXPECT_EQ(a_cancels, 1);
  EXPECT_TRUE(a->stop->load());
  EXPECT_TRUE(b->stop->load());
  // A turn that sets its hook after the stop is cancelled at once.
  int b_cancels = 0;
  b->guard.on_cancel([&] { ++b_cancels; });
  EXPECT_EQ(b_cancels, 1);

  EXPECT_FALSE(registry.wait_idle(std::chrono::milliseconds(10)));
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.reset();
    b.reset();
  });
  EXPECT_TRUE(registry.wait_idle(std::chrono::seconds(5)));
  ending.join();
  EXPECT_TRUE(registry.running().empty());
}

// Beyond the bound a new session is refused as full; a running session is
// told busy first; an ended turn makes room again.
TEST(RunRegistry, AdmitsABoundedNumber) {
  RunRegistry registry(2);
  auto a = registry.try_start("a");
  auto b = registry.try_start("b");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(registry.full());
  const auto c = registry.try_start("c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), StartRefusal::full);
  const auto again = registry.try_start("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), StartRefusal::session_busy);
  EXPECT_FALSE(registry.is_running("c"));
  { [[maybe_unused]] auto ended = std::move(*b); }
  EXPECT_FALSE(registry.full());
  EXPECT_TRUE(registry.try_start("c"));
}

// A place taken before the session is known counts as running: a flood is
// refused before it makes sessions. A dropped place, or one whose session
// turns out busy, is given back.
TEST(RunRegistry, PlacesTakenCountUntilUsedOrDropped) {
  RunRegistry registry(2);
  auto a = registry.try_start("a");
  ASSERT_TRUE(a);
  auto slot = registry.reserve();
  ASSERT_TRUE(slot);
  EXPECT_TRUE(registry.full());
  EXPECT_FALSE(registry.reserve());
  const auto c = registry.try_start("c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), StartRefusal::full);
  EXPECT_EQ(registry.try_start("a").error(), StartRefusal::session_busy);

  const auto busy = registry.try_start(std::move(*slot), "a");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), StartRefusal::session_busy);
  EXPECT_FALSE(registry.full());

  auto again = registry.reserve();
  ASSERT_TRUE(again);
  { [[maybe_unused]] auto dropped = std::move(*again); }
  EXPECT_FALSE(registry.full());

  auto last = registry.reserve();
  ASSERT_TRUE(last);
  auto b = registry.try_start(std::move(*last), "b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(registry.is_running("b"));
  EXPECT_TRUE(registry.full());
  { [[maybe_unused]] auto ended = std::move(*b); }
  EXPECT_FALSE(registry.full());
}

}  // namespace
