// Failures of a plugin program: the count, the wait before the next start,
// the state word, and the line in the plugin's log.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "plugins/store/plugin_log.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

using halvane_test::ManualClock;
using halvane_test::PluginFolders;
using quarn_plugins::host::PluginHost;
using quarn_plugins::host::PluginRt;
using quarn_plugins::host::PluginState;
using quarn_plugins::host::RtState;
using namespace std::chrono_literals;

// Declares a command to run, but the tests report failures and exits to the supervisor themselves.
constexpr std::string_view kProgram =
    R"({"id":"prog","name":"程序","description":"d","version":"1.0.0","run":{"command":"x"}})";

// Feeds failures straight to the supervisor and reads the result from the plugin's record. Time
// moves only through `clock_`, so waits can be compared exactly and no test sleeps.
class BackOff : public ::testing::Test {
 protected:
  // Also called by hand for each row of the exit test, to get a new host and record whose failure
  // count is back at zero.
  void SetUp() override {
    dirs_.write_plugin("prog", kProgram);
    host_ = dirs_.host(&clock_);
    rt_ = host_->records().rt("prog");
  }

  // Seconds from now to the next start attempt.
  long long wait() const {
    // Needs a `retry_at`, so call it only after a failure, not after `started()`, which clears it.
    // Fractions of a second are cut off.
    const RtState s = rt_->state();
    return std::chrono::duration_cast<std::chrono::seconds>(*s.retry_at - clock_.monotonic())
        .count();
  }

  // As a successful start leaves the record.
  void started() {
    // Leaves `failures` and `restarts` alone: a start by itself does not clear the count.
    rt_->with_state([&](RtState& s) {
      s.state = PluginState::running;
      s.started_at = clock_.monotonic();
      s.retry_at.reset();
      s.pid = 9;
    });
  }

  // The host holds the clock's address, so `clock_` is declared before it and is destroyed after
  // it.
  PluginFolders dirs_;
  ManualClock clock_;
  std::shared_ptr<PluginHost> host_;
  std::shared_ptr<PluginRt> rt_;
};

TEST_F(BackOff, ConsecutiveFailuresDoubleTheWaitUpToAMinute) {
  // The wait is 2^(n-1) seconds for failure n: 1, 2, 4 and so on to 32; the seventh would be 64
  // and is held at 60. From the third failure in a row the state is `faulted` instead of
  // `restarting`.
  const struct {
    long long wait;
    PluginState state;
  } rows[] = {{1, PluginState::restarting}, {2, PluginState::restarting}, {4, PluginState::faulted},
              {8, PluginState::faulted},    {16, PluginState::faulted},   {32, PluginState::faulted},
              {60, PluginState::faulted},   {60, PluginState::faulted}};
  // Gives the record a pid and a start time, so the loop can see the first failure clear them.
  started();
  std::uint32_t n = 0;
  for (const auto& row : rows) {
    host_->supervisor().record_failure(*rt_, "启动失败 " + std::to_string(++n));
    const RtState s = rt_->state();
    EXPECT_EQ(s.failures, n);
    EXPECT_EQ(wait(), row.wait) << n;
    EXPECT_EQ(s.state, row.state) << n;
    EXPECT_EQ(s.last_error, "启动失败 " + std::to_string(n));
    EXPECT_FALSE(s.pid.has_value()) << n;
    EXPECT_FALSE(s.started_at.has_value()) << n;
    // `record_failure` does not count a restart; `on_exit` does, as the next test shows.
    EXPECT_EQ(s.restarts, 0u);
  }
  // Eight failures were logged, so the last three lines belong to failures 6, 7 and 8.
  const auto log = quarn_plugins::store::tail_log(host_->paths(), "prog", 3);
  ASSERT_EQ(log.size(), 3u);
  // Each line is "<local time> <text>".
  EXPECT_TRUE(log[0].ends_with(" [本体] 启动失败 6；32 秒后重试")) << log[0];
  EXPECT_TRUE(log[2].ends_with(" [本体] 启动失败 8；60 秒后重试")) << log[2];
}

TEST_F(BackOff, AnExitAfterAHealthyRunStartsTheCountAgain) {
  const struct {
    const char* name;
    std::chrono::milliseconds ran;
    std::uint32_t failures;
    long long wait;
    PluginState state;
  } rows[] = {
      {"30 s: the third failure", 30s, 3, 4, PluginState::faulted},
      {"59.9 s is not a minute", 59900ms, 3, 4, PluginState::faulted},
      {"exactly 60 s", 60s, 1, 1, PluginState::restarting},
  };
  for (const auto& row : rows) {
    SetUp();
    // Two failures come first, so an exit after a short run is the third and waits 4 s. After 60 s
    // or more of running the count restarts, and the same exit is the first, with a wait of 1 s.
    host_->supervisor().record_failure(*rt_, "a");
    host_->supervisor().record_failure(*rt_, "b");
    started();
    EXPECT_EQ(rt_->state().failures, 2u) << row.name;  // a start keeps the count
    // Must come between `started()` and `on_exit`, since the length of the run is the time that
    // passes between them.
    clock_.advance(row.ran);
    host_->supervisor().on_exit(*rt_, "插件进程退出（1）");
    const RtState s = rt_->state();
    EXPECT_EQ(s.failures, row.failures) << row.name;
    EXPECT_EQ(wait(), row.wait) << row.name;
    EXPECT_EQ(s.state, row.state) << row.name;
    EXPECT_EQ(s.restarts, 1u) << row.name;
    EXPECT_EQ(s.last_error, "插件进程退出（1）") << row.name;
  }
}

TEST_F(BackOff, TheCountWrapsToNoWait) {
  // One more failure takes the 32-bit count from 4294967295 to 0, and a count of 0 gives no wait
  // and the state `restarting`.
  rt_->with_state([](RtState& s) { s.failures = 0xFFFFFFFFu; });
  host_->supervisor().record_failure(*rt_, "再次失败");
  EXPECT_EQ(rt_->state().failures, 0u);
  EXPECT_EQ(wait(), 0);
  EXPECT_EQ(rt_->state().state, PluginState::restarting);
  const auto log = quarn_plugins::store::tail_log(host_->paths(), "prog", 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with(" [本体] 再次失败；0 秒后重试")) << log[0];
}

}  // namespace
