// How long the collection loop waits between passes: the tick bounds, and the
// earliest due time of a tag on an enabled channel read from outside, never
// shorter than 100 ms and never longer than the tick.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/manual_clock.hpp"

namespace {

using halvane::runtime::CollectConfig;
using halvane::runtime::DueTimes;
using halvane::runtime::loop_tick;
using halvane::runtime::loop_wait;
using halvane::runtime::MonoTime;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using namespace std::chrono_literals;

// loop_wait takes the current time as an argument, so the cases need no clock. Due times are
// written relative to this value.
const MonoTime kNow = MonoTime(100s);

ChannelConfig channel(std::string id, ChannelKind kind, bool enabled = true) {
  ChannelConfig c;
  c.id = std::move(id);
  c.kind = kind;
  c.enabled = enabled;
  return c;
}

// The default interval lies within the tick bounds and gives a tick of 2000 ms, the wait expected
// below whenever no due time counts.
CollectConfig settings(std::vector<ChannelConfig> channels, std::uint64_t poll_ms = 2000) {
  CollectConfig c;
  c.poll_interval_ms = poll_ms;
  c.channels = std::move(channels);
  return c;
}

// No channels at all, but the gateway mode: the case in which the implicit channel default_ulto
// stands in and its due times count.
CollectConfig ulto_mode() {
  CollectConfig c = settings({});
  c.mode = quarn_core::channel::DatasourceMode::ulto;
  return c;
}

// The interval is held between 100 ms and 60000 ms. The cases include values outside each bound, 0
// among them, and the bounds themselves, which pass unchanged.
TEST(CollectWait, TickIsThePollIntervalWithinItsBounds) {
  const struct {
    std::uint64_t poll_ms;
    std::chrono::milliseconds tick;
  } cases[] = {{50, 100ms},    {0, 100ms},   {120000, 60000ms},
               {2000, 2000ms}, {100, 100ms}, {60000, 60000ms}};
  for (const auto& c : cases) EXPECT_EQ(loop_tick(settings({}, c.poll_ms)), c.tick) << c.poll_ms;
}

TEST(CollectWait, EarliestDueTimeOfAReadChannelWithinBounds) {
  const auto gw = channel("gw", ChannelKind::ulto);
  const auto plugin = channel("pl", ChannelKind::plugin_driver);
  const auto sim = channel("sim", ChannelKind::sim);
  const auto off = channel("off", ChannelKind::ulto, false);
  struct Case {
    std::string what;
    CollectConfig config;
    // Channel id to tag name to the time at which that tag is next due.
    DueTimes due;
    std::chrono::milliseconds wait;
  };
  // The wait is the earliest counted due time less now, held between 100 ms and the tick. With
  // 1500, 900 and 400 ms ahead it is 400; 5 s ahead is cut to the 2000 ms tick; 30 ms ahead and
  // times already past give 100. 700.5 ms becomes 701, so the loop does not wake before the tag is
  // due. Simulator, disabled and unconfigured channels leave the full tick.
  const Case cases[] = {
      {"700 ms ahead", settings({gw}), {{"gw", {{"a", kNow + 700ms}}}}, 700ms},
      {"5 s ahead", settings({gw}), {{"gw", {{"a", kNow + 5s}}}}, 2000ms},
      {"30 ms ahead", settings({gw}), {{"gw", {{"a", kNow + 30ms}}}}, 100ms},
      {"already passed", settings({gw}), {{"gw", {{"a", kNow - 3s}}}}, 100ms},
      {"exactly now", settings({gw}), {{"gw", {{"a", kNow}}}}, 100ms},
      {"the earliest of all tags and channels",
       settings({gw, plugin}),
       {{"gw", {{"a", kNow + 1500ms}, {"b", kNow + 900ms}}}, {"pl", {{"c", kNow + 400ms}}}},
       400ms},
      {"a part of a millisecond rounds up",
       settings({gw}),
       {{"gw", {{"a", kNow + 700500us}}}},
       701ms},
      {"only simulator channels", settings({sim}), {{"sim", {{"a", kNow + 300ms}}}}, 2000ms},
      {"the other channel disabled",
       settings({sim, off}),
       {{"off", {{"a", kNow + 300ms}}}, {"sim", {{"b", kNow}}}},
       2000ms},
      {"enabled gateway without a record", settings({gw}), {}, 2000ms},
      {"enabled gateway with no due times", settings({gw}), {{"gw", {}}}, 2000ms},
      {"a record of a channel no longer configured",
       settings({gw}),
       {{"gone", {{"a", kNow}}}},
       2000ms},
      {"no channels: the implicit simulator",
       settings({}),
       {{"default_sim", {{"a", kNow}}}},
       2000ms},
      {"no channels: the implicit gateway", ulto_mode(), {{"default_ulto", {{"a", kNow}}}}, 100ms},
      {"a tick below the shortest wait", settings({gw}, 50), {{"gw", {{"a", kNow + 5s}}}}, 100ms},
  };
  // Expectations rather than assertions, so one failing case does not hide those after it; the
  // case's text tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(loop_wait(c.config, c.due, kNow), c.wait) << c.what;
}

// Both channels get a record with a due time, so the missing "off" entry in the copy can come only
// from its being disabled.
TEST(CollectWait, DueTimesAreCopiedOnlyForChannelsThatCount) {
  halvane_test::ManualClock clock;
  halvane::runtime::CollectRuntime rt(clock);
  const auto gw = channel("gw", ChannelKind::ulto);
  const auto off = channel("off", ChannelKind::ulto, false);
  {
    // The inner block ends this lock before due_times, which needs the same records, is given the
    // runtime.
    auto status = rt.channel_status.lock();
    for (const auto& c : {gw, off}) {
      auto record = halvane::runtime::ChannelRuntime::fresh(c, "fp");
      // The due time is set by hand, so no collection pass has to run first.
      record.bucket_due.emplace("t", kNow);
      status->emplace(c.id, std::move(record));
    }
  }
  const DueTimes due = halvane::runtime::due_times(rt, settings({gw, off}));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due.at("gw").at("t"), kNow);
}

}  // namespace
