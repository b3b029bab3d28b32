// Live screen sessions over the real router on loopback: each open page counts
// as a subscriber of its screen, the first and the last of a screen wake the
// collection loop once each, every published snapshot reaches every page, a
// page that stops reading is skipped forward without holding anyone up, and
// every way a session ends releases its count.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/support/screen_api_fixture.hpp"
#include "server/logging/init.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/runtime/screen_subscription.hpp"
#include "support/app/fake_delete_backup.hpp"
#include "support/log_capture.hpp"
#include "support/screen_tab.hpp"
#include "support/eventually.hpp"

namespace {

using halvane_test::ScreenApi;
using quarn_collect::realtime::ScreenLive;
using namespace std::chrono_literals;
using Tab = halvane_test::ScreenTab;

const std::string kFirstLine = "画面 s1 进入活跃态，立刻唤醒按页采集";
const std::string kLastLine = "画面 s1 所有订阅已断开，毫秒级释放按页采集";

// Waits, in real time, for something the server does on its own threads. The
// limit only ends a wait that will never be met: six sanitizer handshakes on a
// machine busy with other test programs took longer than a few seconds.
ScreenLive with_tick(std::uint64_t tick, std::size_t padding = 0) {
  ScreenLive live = halvane_test::sample_live("s1");
  live.tick = tick;
  if (padding != 0) live.points.begin()->second.label = std::string(padding, 'x');
  return live;
}

std::string text_of(const ScreenLive& live) {
  std::string out;
  quarn_collect::realtime::append_live(out, live);
  return out;
}

struct LiveApi {
  LiveApi() {
    for (const char* id : {"s1", "a", "b"}) api.write_screen(id, ScreenApi::screen_json(id));
    // A screen delete backs the project up first.
    api.state->delete_backup = halvane_test::backup_by([](const std::filesystem::path&) -> quarn_core::Result<std::string> {
      return "p.zip";
    });
    api.start();
  }
  halvane::runtime::CollectRuntime& rt() const { return *api.state->runtime; }
  std::map<std::string, std::uint64_t> counts() const { return *rt().subscriptions.lock(); }
  std::uint64_t count(const std::string& id) const {
    const auto c = counts();
    return c.contains(id) ? c.at(id) : 0;
  }

  ScreenApi api;
};

TEST(ScreenLiveSession, FirstAndLastTabOfAScreenWakeTheLoopOnceEach) {
  LiveApi live;
  halvane_test::LogCapture logs(halvane::logging::logger("halvane::runtime"));
  auto lines = [&](const std::string& line) {
    std::size_t n = 0;
    for (const auto& m : logs.messages(spdlog::level::debug)) n += m == line;
    return n;
  };
  const std::uint64_t start = live.rt().wake.generation();

  Tab one(live.api.port(), "s1");
  EXPECT_EQ(one.read(), halvane_test::sample_live_text("s1")) << "stored snapshot first";
  Tab two(live.api.port(), "s1");
  EXPECT_EQ(two.read(), halvane_test::sample_live_text("s1"));
  ASSERT_TRUE(halvane_test::eventually([&] { return live.count("s1") == 2; }, 60s));
  EXPECT_EQ(lines(kFirstLine), 1u);
  EXPECT_EQ(live.rt().wake.generation(), start + 1);

  // A published snapshot reaches both tabs.
  halvane::runtime::broadcast_changes(live.rt(), "s1", with_tick(5));
  EXPECT_EQ(one.read(), text_of(with_tick(5)));
  EXPECT_EQ(two.read(), text_of(with_tick(5)));

  one.close();
  ASSERT_TRUE(halvane_test::eventually([&] { return live.count("s1") == 1; }, 60s));
  EXPECT_EQ(lines(kLastLine), 0u);
  EXPECT_EQ(live.rt().wake.generation(), start + 1);
  two.close();
  // The line and the wake follow the count's removal.
  ASSERT_TRUE(halvane_test::eventually(
      [&] { return !live.counts().contains("s1") && live.rt().wake.generation() == start + 2; },
      60s));
  EXPECT_EQ(lines(kLastLine), 1u);
  EXPECT_EQ(lines(kFirstLine), 1u);
  EXPECT_EQ(live.rt().wake.generation(), start + 2);
  // The channel stays for the next session of the screen.
  EXPECT_EQ(live.rt().live.lock()->count("s1"), 1u);
}

TEST(ScreenLiveSession, TabsOpeningAtOnceCountExactlyOnceEach) {
  LiveApi live;
  halvane_test::LogCapture logs(halvane::logging::logger("halvane::runtime"));
  const std::uint64_t start = live.rt().wake.generation();
  {
    std::vector<std::unique_ptr<Tab>> tabs(6);
    std::vector<std::thread> openers;
    for (auto& tab : tabs) {
      openers.emplace_back([&] { tab = std::make_unique<Tab>(live.api.port(), "s1"); });
    }
    for (auto& t : openers) t.join();
    ASSERT_TRUE(halvane_test::eventually([&] { return live.count("s1") == 6; }, 60s));
    for (auto& tab : tabs) tab->cut();
  }
  // The line and the wake follow the count's removal.
  ASSERT_TRUE(halvane_test::eventually(
      [&] { return !live.counts().contains("s1") && live.rt().wake.generation() == start + 2; },
      60s));
  EXPECT_EQ(logs.messages(spdlog::level::debug), (std::vector<std::string>{kFirstLine, kLastLine}));
  EXPECT_EQ(live.rt().wake.generation(), start + 2);
}

TEST(ScreenLiveSession, EveryWayASessionEndsReleasesItsCount) {
  struct Case {
    std::string what;
    std::function<void(Tab&, LiveApi&)> end;
  };
  const Case cases[] = {
      {"closing handshake", [](Tab& t, LiveApi&) { t.close(); }},
      {"abrupt TCP close", [](Tab& t, LiveApi&) { t.cut(); }},
  };
  for (const Case& c : cases) {
    LiveApi live;
    Tab b(live.api.port(), "b");
    Tab a(live.api.port(), "a");
    ASSERT_TRUE(halvane_test::eventually([&] { return live.counts().size() == 2; }, 60s)) << c.what;
    EXPECT_EQ(halvane::runtime::active_subscriptions(live.rt()), (std::set<std::string>{"a", "b"}));
    c.end(a, live);
    EXPECT_TRUE(halvane_test::eventually([&] { return !live.counts().contains("a"); }, 60s)) << c.what;
    EXPECT_EQ(halvane::runtime::active_subscriptions(live.rt()), std::set<std::string>{"b"})
        << c.what;
  }
}

TEST(ScreenLiveSession, ANeverCollectedScreenGetsTheSnapshotOfItsOwnPassTwice) {
  ScreenApi api;
  api.write_screen("fresh", ScreenApi::screen_json("fresh"), false);
  api.start();
  Tab tab(api.port(), "fresh");
  const auto first = tab.read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("{\"timestamp\":")) << *first;
  // The pass published what it built, to the subscription made before it.
  EXPECT_EQ(tab.read(), first);
}

TEST(ScreenLiveSession, DeletingTheScreenEndsItsSessions) {
  LiveApi live;
  Tab one(live.api.port(), "s1");
  Tab two(live.api.port(), "s1");
  ASSERT_TRUE(one.read());
  ASSERT_TRUE(two.read());
  ASSERT_TRUE(halvane_test::eventually([&] { return live.count("s1") == 2; }, 60s));
  ASSERT_EQ(live.api.request("DELETE", "/api/screens/s1").status, 200u);
  for (Tab* tab : {&one, &two}) {
    // Whatever the delete published first, the connection ends.
    for (int i = 0; i < 20 && tab->read(); ++i) {
    }
    EXPECT_TRUE(tab->ended());
  }
  EXPECT_TRUE(halvane_test::eventually([&] { return !live.counts().contains("s1"); }, 60s));
  EXPECT_EQ(live.rt().live.lock()->count("s1"), 0u);
}

TEST(ScreenLiveSession, APageThatStopsReadingIsSkippedForwardAndKeepsReceiving) {
  LiveApi live;
  // Snapshots big enough that the socket buffers hold only a few.
  constexpr std::size_t kPadding = 1u << 18;
  Tab slow(live.api.port(), "s1", 4096);
  ASSERT_TRUE(slow.read());
  Tab quick(live.api.port(), "s1");
  ASSERT_TRUE(quick.read());
  ASSERT_TRUE(halvane_test::eventually([&] { return live.count("s1") == 2; }, 60s));
  std::vector<std::uint64_t> quick_ticks;
  for (std::uint64_t tick = 1; tick <= 40; ++tick) {
    halvane::runtime::broadcast_changes(live.rt(), "s1", with_tick(tick, kPadding));
    // The other page is served meanwhile.
    const auto got = quick.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text_of(with_tick(tick, kPadding)));
  }
  std::vector<std::uint64_t> ticks;
  while (ticks.empty() || ticks.back() < 40) {
    const auto got = slow.read();
    ASSERT_TRUE(got) << "after tick " << (ticks.empty() ? 0 : ticks.back());
    ScreenLive back = with_tick(0, kPadding);
    const auto tick_at = got->find("\"tick\":");
    ASSERT_NE(tick_at, std::string::npos);
    ticks.push_back(std::stoull(got->substr(tick_at + 7)));
    EXPECT_EQ(*got, text_of(with_tick(ticks.back(), kPadding)));
  }
  EXPECT_LT(ticks.size(), 40u) << "nothing was skipped";
  EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()));
  halvane::runtime::broadcast_changes(live.rt(), "s1", with_tick(41));
  EXPECT_EQ(slow.read(), text_of(with_tick(41)));
}

TEST(ScreenLiveSession, PublishingToAScreenWithoutSessionsDoesNothing) {
  halvane::runtime::CollectRuntime rt;
  halvane::runtime::broadcast_changes(rt, "never", with_tick(1));
  EXPECT_TRUE(rt.live.lock()->empty());
  // A screen whose sessions all ended keeps its channel, and the message is dropped.
  {
    auto gone = halvane::runtime::subscribe_screen(
        std::shared_ptr<halvane::runtime::CollectRuntime>(&rt, [](auto*) {}), "s1");
  }
  halvane::runtime::broadcast_changes(rt, "s1", with_tick(2));
  auto later = rt.live.lock()->at("s1").subscribe();
  EXPECT_FALSE(later.try_recv().has_value());
}

}  // namespace
