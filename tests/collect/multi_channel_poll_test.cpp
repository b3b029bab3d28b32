/*
 * Drives the store's multi-channel build, which turns a screen definition plus calculated,
 * simulated and external data into one live picture of points, units, alarms, trends and
 * communication counts. Most tests hand the samples in directly; the last one reads them from a
 * loopback gateway through the driver and the store. The tick, the trend rings, the simulator, the
 * recorded sources and the last snapshot live in the store and carry over from build to build, so
 * the order of calls matters within a test. Tables whose rows must not influence one another make
 * a new store for each row. Time comes from a clock that the tests advance themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collect/realtime/realtime_store.hpp"
#include "collect/ulto/driver.hpp"
#include "core/screen/screen.hpp"
#include "snapshot_builders.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"

namespace {

using snapshot_test::sample;
using snapshot_test::samples;
using snapshot_test::screen_of;
using snapshot_test::unit;

using namespace quarn_collect::realtime;
using namespace std::chrono_literals;
using quarn_core::screen::Link;
using quarn_core::screen::PointDef;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;

using SimTags = std::set<std::string, std::less<>>;

// ManualClock starts at 2026-01-01T00:00:00Z, shown at UTC+8.
constexpr const char* kStamp = "2026-01-01 08:00:00";
// The time of day of kStamp, the form in which trend points and a point's updated_at show the
// time.
constexpr const char* kLabel = "08:00:00";

// Label and unit are the same for all points built here, so alarm texts differ only by owner and
// numbers. The value is the defined one, which a simulated tag starts from; leaving it out means
// no value at all, which is not the same as a value holding null.
PointDef point(std::string id, std::optional<std::string> tag,
               std::optional<PointValue> value = std::nullopt) {
  PointDef p;
  p.id = std::move(id);
  p.label = "温度";
  p.unit = "℃";
  p.tag = std::move(tag);
  p.value = std::move(value);
  return p;
}

// The runtime's block, with counts of its own that the build must replace.
CommStatus runtime_comm() {
  // 99 and 77 are far above what the small screens here can give, so a count taken over by mistake
  // would show.
  return CommStatus{.mode = "multi",
                    .label = "多通道",
                    .online = true,
                    .detail = "2 个通道在线",
                    .bound_count = 99,
                    .bad_count = 77};
}

class MultiChannelPollTest : public testing::Test {
 protected:
  // Works on the fixture's store, so several builds in one test continue the same tick, rings and
  // simulator. The store files the result under the screen id "line", the key the tests use to
  // look it up or remove it.
  ScreenLive build(const Screen& s, const UltoSamples& external, const UltoSamples& calc,
                   const SimTags& sim = {}) {
    return store.apply_multi_channel_poll(s, external, calc, sim, runtime_comm());
  }

  // Members are initialised in order of declaration, so the clock must stay above the store that
  // is constructed from it.
  halvane_test::ManualClock clock;
  RealtimeStore store{clock};
};

// One point under every combination of sources that may know its tag.
TEST_F(MultiChannelPollTest, FirstSourceThatKnowsTheTagDecidesAlone) {
  // The fields calc, sim and external stand in the order in which the sources are asked. An empty
  // want_tag means that nothing was left of the tag after trimming, and the point then counts as
  // unbound.
  struct Case {
    const char* name;
    std::optional<std::string> tag;
    std::optional<PointValue> defined;
    UltoSamples calc;
    SimTags sim;
    UltoSamples external;
    bool recorded;  // the external samples went through the store with source "plc"
    std::string want_tag;
    std::string source;
    PointQuality quality;
    std::optional<PointValue> value;
    std::string updated_at;
  };
  // T has another value and time in each source, 4 at 07:59:58 and 9 at 06:00:00, and the defined
  // value is mostly 1, so the result shows which source answered.
  const auto ext_t = samples({sample("T", 4.0)});
  const auto calc_t = samples({sample("T", 9.0, PointQuality::good, "06:00:00")});
  // A source that knows the tag ends the search even when it has nothing to show: a calculated
  // sample of bad quality, or a good one without a value, is not replaced by the external 4. A
  // value is shown only with good quality, so the disconnected 90 comes out as no value while its
  // time is kept. Calculated samples are reported as "system" for a tag like System_Time and as
  // "calc" otherwise. The ideographic space counts as a blank, and a blank tag must not match the
  // empty names that calc and sim offer in that row.
  const Case cases[] = {
      {"no tag",
       std::nullopt,
       1.0,
       calc_t,
       {"T"},
       ext_t,
       true,
       "",
       "unbound",
       PointQuality::not_inited,
       std::nullopt,
       ""},
      {"blank tag",
       " \u3000",
       1.0,
       samples({sample("", 1.0)}),
       {""},
       ext_t,
       true,
       "",
       "unbound",
       PointQuality::not_inited,
       std::nullopt,
       ""},
      {"calc wins over simulator and external",
       "T",
       1.0,
       calc_t,
       {"T"},
       ext_t,
       true,
       "T",
       "calc",
       PointQuality::good,
       PointValue(9.0),
       "06:00:00"},
      {"system tag",
       "System_Time",
       1.0,
       samples({sample("System_Time", "08:00:00", PointQuality::good, "07:00:00")}),
       {},
       {},
       false,
       "System_Time",
       "system",
       PointQuality::good,
       PointValue("08:00:00"),
       "07:00:00"},
      {"system prefix is case-sensitive",
       "system_time",
       1.0,
       samples({sample("system_time", 2.0, PointQuality::good, "07:00:00")}),
       {},
       {},
       false,
       "system_time",
       "calc",
       PointQuality::good,
       PointValue(2.0),
       "07:00:00"},
      {"calc of bad quality",
       "T",
       1.0,
       samples({sample("T", 9.0, PointQuality::not_format, "06:00:00")}),
       {"T"},
       ext_t,
       true,
       "T",
       "calc",
       PointQuality::not_format,
       std::nullopt,
       "06:00:00"},
      {"calc good without value",
       "T",
       1.0,
       samples({sample("T", std::nullopt, PointQuality::good, "06:00:00")}),
       {},
       ext_t,
       true,
       "T",
       "calc",
       PointQuality::good,
       std::nullopt,
       "06:00:00"},
      {"simulator wins over external",
       "T",
       PointValue("开"),
       {},
       {"T"},
       ext_t,
       true,
       "T",
       "sim",
       PointQuality::good,
       PointValue("开"),
       kLabel},
      {"simulated null counts as a value",
       "T",
       PointValue(nullptr),
       {},
       {"T"},
       {},
       false,
       "T",
       "sim",
       PointQuality::good,
       PointValue(nullptr),
       kLabel},
      {"simulated point without value",
       "T",
       std::nullopt,
       {},
       {"T"},
       ext_t,
       true,
       "T",
       "sim",
       PointQuality::not_inited,
       std::nullopt,
       kLabel},
      {"external with its recorded source",
       "T",
       1.0,
       {},
       {"U"},
       ext_t,
       true,
       "T",
       "plc",
       PointQuality::good,
       PointValue(4.0),
       "07:59:58"},
      {"external without recorded source",
       "T",
       1.0,
       {},
       {},
       ext_t,
       false,
       "T",
       "external",
       PointQuality::good,
       PointValue(4.0),
       "07:59:58"},
      {"blanks around tag",
       " T\t",
       1.0,
       {},
       {},
       ext_t,
       true,
       "T",
       "plc",
       PointQuality::good,
       PointValue(4.0),
       "07:59:58"},
      {"external disconnected",
       "T",
       1.0,
       {},
       {},
       samples({sample("T", 90.0, PointQuality::device_disconnect, "07:00:00")}),
       true,
       "T",
       "plc",
       PointQuality::device_disconnect,
       std::nullopt,
       "07:00:00"},
      {"tags compare case-sensitively",
       "t",
       1.0,
       {},
       {"T"},
       ext_t,
       true,
       "t",
       "unpolled",
       PointQuality::not_inited,
       std::nullopt,
       ""},
      {"no source knows the tag",
       "X",
       1.0,
       calc_t,
       {"T"},
       ext_t,
       true,
       "X",
       "unpolled",
       PointQuality::not_inited,
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own keeps the sources recorded for one row, and any simulator state, from
    // reaching the next row.
    RealtimeStore fresh{clock};
    // Only the source word depends on this call: without it the same samples are still read, but
    // are reported as "external".
    if (c.recorded) fresh.upsert_external_samples(c.external, "plc");
    PointDef p = point("p", c.tag, c.defined);
    p.hi = 50.0;  // the disconnected sample's 90 would raise an alarm if it got through
    const Screen s = screen_of({unit("u1", {p})});
    const ScreenLive live =
        fresh.apply_multi_channel_poll(s, c.external, c.calc, c.sim, runtime_comm());
    ASSERT_EQ(live.points.size(), 1u);
    const LivePoint& lp = live.points.at("p");
    EXPECT_EQ(lp.tag, c.want_tag);
    EXPECT_EQ(lp.source, c.source);
    EXPECT_EQ(lp.quality, c.quality);
    EXPECT_EQ(lp.value, c.value);
    EXPECT_EQ(lp.updated_at, c.updated_at);
    // A point is bound once its trimmed tag is not empty, whether or not a source knows it. A
    // bound point that is not good is bad, so the unknown tag "X" gives 1 for both counts.
    const bool bound = !c.want_tag.empty();
    const bool bad = bound && c.quality != PointQuality::good;
    EXPECT_EQ(live.comm.bound_count, bound ? 1u : 0u);
    EXPECT_EQ(live.comm.bad_count, bad ? 1u : 0u);
    // The rows expect no value wherever the quality is not good, so looking at the value alone is
    // enough to predict a trend sample. Text and null give none.
    const bool numeric = c.value && c.value->is_number();
    EXPECT_EQ(live.trends.contains("p"), numeric);
    EXPECT_TRUE(live.alarms.empty());
    EXPECT_FALSE(lp.alarm.has_value());
  }
}

// What a value adds to its point: delta, alarm and trend sample only for a
// good finite number, whichever source supplied it.
TEST_F(MultiChannelPollTest, OnlyGoodNumbersGetDeltaAlarmAndTrend) {
  struct Case {
    const char* name;
    UltoSamples calc;
    SimTags sim;
    UltoSamples external;
    std::optional<double> delta;
    std::optional<std::string> alarm;
    bool trend;
  };
  // The point has set point 10 and limits 0 and 80. 80.5 gives a delta of 70.5 and "high", -4.5
  // gives -14.5 and "low", and 10.12345 gives 0.12345, rounded to 0.123. The simulated point keeps
  // its 12 and gives 2. A 99 of bad or uncertain quality is above the limit, but gets none of the
  // three.
  const Case cases[] = {
      {"external above the limit", {}, {}, samples({sample("T", 80.5)}), 70.5, "high", true},
      {"external within limits",
       {},
       {},
       samples({sample("T", 10.12345)}),
       0.123,
       std::nullopt,
       true},
      {"calc below the limit", samples({sample("T", -4.5)}), {}, {}, -14.5, "low", true},
      {"simulated defined value", {}, {"T"}, {}, 2.0, std::nullopt, true},
      {"external text", {}, {}, samples({sample("T", "高")}), std::nullopt, std::nullopt, false},
      {"external bad above the limit",
       {},
       {},
       samples({sample("T", 99.0, PointQuality::bad)}),
       std::nullopt,
       std::nullopt,
       false},
      {"external uncertain above the limit",
       {},
       {},
       samples({sample("T", 99.0, PointQuality::uncertain)}),
       std::nullopt,
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeStore fresh{clock};
    PointDef p = point("p", "T", 12.0);
    p.sp = 10.0;
    p.lo = 0.0;
    p.hi = 80.0;
    p.kind = "count";  // a counter keeps its defined value on the simulator's first tick
    const Screen s = screen_of({unit("u1", {p})});
    const ScreenLive live =
        fresh.apply_multi_channel_poll(s, c.external, c.calc, c.sim, runtime_comm());
    const LivePoint& lp = live.points.at("p");
    // Stops the test when only one side has a delta, so the dereference below cannot meet an empty
    // optional.
    ASSERT_EQ(lp.delta.has_value(), c.delta.has_value());
    if (c.delta) {
      EXPECT_DOUBLE_EQ(*lp.delta, *c.delta);
    }
    // One alarm shows in three places that must agree: the level on the point, an entry in the
    // list and the flag on the owning unit.
    EXPECT_EQ(lp.alarm, c.alarm);
    EXPECT_EQ(live.alarms.size(), c.alarm ? 1u : 0u);
    EXPECT_EQ(live.units.at("u1").has_alarm, c.alarm.has_value());
    EXPECT_EQ(live.trends.contains("p"), c.trend);
  }
}

TEST_F(MultiChannelPollTest, AlarmsFollowPointOrderAndNameTheirOwner) {
  PointDef hot = point("hot", "H");
  hot.hi = 80.0;
  PointDef cold = point("cold", "C");
  cold.lo = 5.0;
  Link link;
  link.from = "泵";
  link.to = "罐";
  link.points = {cold};
  // X has no limits, so u2 stays without an alarm. The cold point belongs to the link, so its
  // alarm sets no unit's flag, and it is listed after the alarm of u1 because links follow units.
  const Screen s = screen_of({unit("u1", {hot}), unit("u2", {point("x", "X")})}, {link});
  const ScreenLive live =
      build(s, samples({sample("H", 80.5), sample("C", 1.0), sample("X", 1.0)}), {});
  ASSERT_EQ(live.alarms.size(), 2u);
  EXPECT_EQ(live.alarms[0].point_id, "hot");
  EXPECT_EQ(live.alarms[0].text, "反应釜温度偏高（当前 80.5℃，上限 80）");
  EXPECT_EQ(live.alarms[1].owner_id, "link_0");
  EXPECT_EQ(live.alarms[1].text, "泵→罐温度偏低（当前 1℃，下限 5）");
  EXPECT_TRUE(live.units.at("u1").has_alarm);
  EXPECT_FALSE(live.units.at("u2").has_alarm);
}

// A unit turns "offline" when it has at least one bound point and none of them is good; unbound
// points count neither way. With tags "B" and "" the only bound point is bad, so the unit goes
// offline, while a unit with nothing bound keeps the status of its definition.
TEST_F(MultiChannelPollTest, UnitGoesOfflineWhenNoneOfItsBoundPointsIsGood) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> tags;
    std::string status;
  };
  // G good, B bad, S simulated, C calculated; anything else is unpolled.
  const Case cases[] = {
      {"both bad", {"B", "B2"}, "offline"},
      {"one good one bad", {"G", "B"}, "standby"},
      {"bad and unbound", {"B", ""}, "offline"},
      {"unpolled only", {"NOPE"}, "offline"},
      {"simulated keeps it", {"S", "B"}, "standby"},
      {"calculated keeps it", {"C", "B"}, "standby"},
      {"no bound point", {std::nullopt, " "}, "standby"},
      {"no point", {}, "standby"},
  };
  const UltoSamples external =
      samples({sample("G", 1.0), sample("B", 1.0, PointQuality::bad),
               sample("B2", std::nullopt, PointQuality::device_disconnect)});
  const UltoSamples calc = samples({sample("C", 3.0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PointDef> pts;
    // The ids p0, p1 and so on keep the points apart, since points with the same id would replace
    // one another. The defined value 1 is what makes a point with the simulated tag S good;
    // without a value it would be not_inited.
    for (std::size_t i = 0; i < c.tags.size(); ++i)
      pts.push_back(point("p" + std::to_string(i), c.tags[i], 1.0));
    Unit u = unit("u1", pts, "standby");
    u.phase = "保温";
    const ScreenLive live = build(screen_of({u}), external, calc, {"S"});
    const LiveUnit& lu = live.units.at("u1");
    // Only the status may be overridden by the build; the phase passes through from the
    // definition.
    EXPECT_EQ(lu.status, c.status);
    EXPECT_EQ(lu.phase, "保温");
    EXPECT_EQ(lu.verdict, "");
  }
}

TEST_F(MultiChannelPollTest, CommBlockIsCopiedAndItsCountsReplaced) {
  Link link;
  // The blanks are trimmed, so this point reads the same sample as point a and is counted again:
  // the counts go by points, not by distinct tags.
  link.points = {point("l", " A ")};
  const Screen s = screen_of({unit("u1", {point("a", "A"), point("b", "B"), point("n", "")}),
                              unit("u2", {point("z", "Z"), point("c", "C")})},
                             {link});
  // C is good but has no value. It must not count as bad, since the count looks at the quality
  // alone. Point n has an empty tag and enters neither count.
  const ScreenLive live =
      build(s, samples({sample("A", 1.0), sample("B", std::nullopt, PointQuality::bad)}),
            samples({sample("C", std::nullopt, PointQuality::good)}));
  CommStatus want = runtime_comm();
  want.bound_count = 5;  // a, b, z, c, l
  want.bad_count = 2;    // b bad, z unpolled
  EXPECT_EQ(live.comm, want);
}

// The simulator of a screen only exists and advances while some channel
// simulates tags; its walk is seeded, so a state created later starts afresh.
TEST_F(MultiChannelPollTest, SimulatorRunsOnlyWithSimulatedTags) {
  PointDef walk = point("w", "W", 50.0);
  walk.sp = 40.0;
  walk.lo = 0.0;
  walk.hi = 100.0;
  const Screen s = screen_of({unit("u1", {walk})});
  // Each call is one build of the given store. It moves the tick on every time, but the walk only
  // when sim holds some tag.
  auto sim_value = [&](RealtimeStore& st, const SimTags& sim) {
    return st.apply_multi_channel_poll(s, {}, {}, sim, runtime_comm()).points.at("w").value;
  };
  // One build gives the value after the first step and two builds give the value after the second.
  // Since new stores repeat the same walk, these serve as references for the fixture's store
  // below.
  RealtimeStore once{clock};
  const auto first = sim_value(once, {"W"});
  RealtimeStore twice{clock};
  (void)sim_value(twice, {"W"});
  const auto second = sim_value(twice, {"W"});
  ASSERT_NE(first, second) << "two steps of the walk must differ from one";

  EXPECT_EQ(sim_value(store, {}), std::nullopt);         // unpolled, and the simulator stays still
  EXPECT_EQ(sim_value(store, {"OTHER"}), std::nullopt);  // another tag's channel steps it once
  EXPECT_EQ(store.latest_snapshot("line")->points.at("w").source, "unpolled");
  // No tag is simulated in this third build, so the walk has to hold at the one step made for
  // "OTHER".
  EXPECT_EQ(sim_value(store, {}), std::nullopt);
  const ScreenLive live = store.apply_multi_channel_poll(s, {}, {}, {"W"}, runtime_comm());
  // This is the walk's second step, so it must equal the reference from two builds. Had either
  // build without simulated tags moved the walk, the value would already be past it.
  EXPECT_EQ(live.points.at("w").value, second);
  EXPECT_EQ(live.points.at("w").source, "sim");
  // The tick counts builds, so it stands at 4 although the walk took only two steps.
  EXPECT_EQ(live.tick, 4u);
}

// Two points sharing an id share one simulator slot: the later one without a
// value empties it, so the earlier one falls back to its defined value.
TEST_F(MultiChannelPollTest, SimulatedPointWithoutStateValueShowsItsDefinedValue) {
  const Screen s = screen_of({unit("u1", {point("p", "S", 50.0), point("p", "S2")})});
  const ScreenLive live = build(s, {}, {}, {"S", "S2"});
  // The live points are keyed by id, so the later point is the one that shows, with its own tag
  // and no value.
  EXPECT_EQ(live.points.at("p").tag, "S2");
  EXPECT_EQ(live.points.at("p").quality, PointQuality::not_inited);
  EXPECT_EQ(live.comm.bad_count, 1u);  // only the later point lacks a value
  // The ring is keyed by id as well. Its one sample is the earlier point's 50, because the later
  // point has no number to add.
  EXPECT_EQ(live.trends.at("p"), (std::vector<TrendPoint>{{kLabel, 50.0}}));
}

TEST_F(MultiChannelPollTest, RingsKeepThe32NewestSamplesAcrossBuilds) {
  const Screen s = screen_of({unit("u1", {point("p", "T"), point("q", "Q"), point("b", "B")})});
  // Value i is built i - 1 seconds after 08:00:00, because the clock advances after the build. Of
  // the 40 values the ring keeps 9 to 40, stamped 08:00:08 to 08:00:39. The stamp is the time of
  // the build, not the time carried by the sample.
  for (int i = 1; i <= 40; ++i) {
    (void)build(
        s,
        samples({sample("T", double(i)), sample("Q", "文本"), sample("B", 5.0, PointQuality::bad)}),
        {});
    clock.advance(1s);
  }
  // A build without samples adds nothing to the ring, but still returns it and still counts as a
  // tick.
  ScreenLive live = build(s, {}, {});
  EXPECT_EQ(live.tick, 41u);
  // Neither text nor a number of bad quality opens a ring, so q and b have no entry at all.
  ASSERT_EQ(live.trends.size(), 1u);
  const auto& ring = live.trends.at("p");
  ASSERT_EQ(ring.size(), 32u);
  EXPECT_EQ(ring.front(), (TrendPoint{"08:00:08", 9.0}));
  EXPECT_EQ(ring.back(), (TrendPoint{"08:00:39", 40.0}));

  // A point that left the screen keeps showing its ring.
  live = build(screen_of({unit("u1", {point("r", "R")})}), samples({sample("R", 1.0)}), {});
  EXPECT_EQ(live.trends.at("p").size(), 32u);
  EXPECT_EQ(live.trends.at("r"), (std::vector<TrendPoint>{{"08:00:40", 1.0}}));

  // Removing the screen drops its tick and all its rings, r's included. The clock has not moved
  // since the loop, so the new sample is still stamped 08:00:40.
  store.remove_screen("line");
  live = build(s, samples({sample("T", 2.0)}), {});
  EXPECT_EQ(live.tick, 1u);
  EXPECT_EQ(
      live.trends,
      (TrendLists{{"p", {{"08:00:40", 2.0}}}}));
}

TEST_F(MultiChannelPollTest, LaterPointsAndUnitsOfTheSameIdReplaceEarlierOnes) {
  Unit first = unit("u", {point("p", "A")}, "run");
  Unit second = unit("u", {point("p", "B")}, "fault");
  const ScreenLive live =
      build(screen_of({first, second}), samples({sample("A", 1.0), sample("B", 2.0)}), {});
  ASSERT_EQ(live.points.size(), 1u);
  EXPECT_EQ(live.points.at("p").tag, "B");
  ASSERT_EQ(live.units.size(), 1u);
  EXPECT_EQ(live.units.at("u").status, "fault");
  // The counts are taken while walking the points, not from the finished map, so the replaced
  // point still counts as bound.
  EXPECT_EQ(live.comm.bound_count, 2u);
  EXPECT_EQ(live.trends.at("p").size(), 2u);  // both points feed the shared ring
}

TEST_F(MultiChannelPollTest, SnapshotReplacesTheStoredOneAndLeavesSamplesAlone) {
  const Screen s = screen_of({unit("u1", {point("p", "T")})});
  // The planted tick of 99 must not be continued: the store counts builds apart from the snapshot,
  // so the first build gives 1.
  ScreenLive later;
  later.tick = 99;
  store.replace_snapshot("line", later);
  // The stored sample of T is 7 while the build is handed 1. The check for 7 at the end shows that
  // a build does not write its input back into the latest samples.
  store.upsert_external_samples(samples({sample("T", 7.0)}), "plc");

  const ScreenLive live = build(s, samples({sample("T", 1.0)}), {});
  EXPECT_EQ(live.tick, 1u);
  EXPECT_EQ(live.timestamp, kStamp);
  // The build also stores what it returns, replacing the planted snapshot under the same screen
  // id.
  EXPECT_EQ(store.latest_snapshot("line"), live);
  EXPECT_EQ(build(s, {}, {}).tick, 2u);
  EXPECT_EQ(store.latest().at("T").value, PointValue(7.0));
  EXPECT_EQ(store.sources().at("T"), "plc");
}

// One multi-channel tick against a gateway on loopback: the gateway channel's
// read is stored under its source word, a plugin channel's samples beside it,
// and the screen is built from the store's latest samples.
TEST_F(MultiChannelPollTest, TickRoadAgainstGateway) {
  halvane_test::FakeUltoGateway gw;
  gw.set_default("/v1/cms/io/read", halvane_test::ScriptedReply::json(
                                        R"({"tagDatas":{"A":{"data":12.5},"B":{"data":"开"}}})"));
  // The driver keeps to the test's clock through a pointer. The clock belongs to the fixture and
  // so outlives the driver.
  auto driver = quarn_collect::ulto::UltoDriver::create(gw.base_url(), 2s, {.clock = &clock});
  ASSERT_TRUE(driver.has_value()) << driver.error();

  PointDef a = point("a", "A");
  a.sp = 10.0;
  const Screen s = screen_of(
      {unit("u1", {a, point("b", "B"), point("m", "PLC1"), point("sys", "System_Alive")})});
  const std::vector<std::string> names{"A", "B"};
  // The read is awaitable; the helper runs it and hands back its result, so the test itself can
  // stay synchronous.
  auto read = halvane_test::run_awaitable(driver->read(names));
  ASSERT_TRUE(read.has_value()) << read.error();
  // The two calls add up: the second names only PLC1 and must leave A and B in place. The latest
  // samples then hold all three tags, each with its own source word.
  store.upsert_external_samples(*read, "ulto");
  store.upsert_external_samples(samples({sample("PLC1", 3.0)}), "modbus");
  const UltoSamples calc = samples({sample("System_Alive", true, PointQuality::good, kLabel)});

  // The calculated samples are passed beside the stored ones, so System_Alive reaches the build
  // without being recorded under any channel.
  const ScreenLive live =
      store.apply_multi_channel_poll(s, store.latest(), calc, {}, runtime_comm());
  EXPECT_EQ(live.points.at("a").value, PointValue(12.5));
  EXPECT_EQ(live.points.at("a").delta, 2.5);
  EXPECT_EQ(live.points.at("a").source, "ulto");
  EXPECT_EQ(live.points.at("b").value, PointValue("开"));
  EXPECT_EQ(live.points.at("m").source, "modbus");
  EXPECT_EQ(live.points.at("sys").source, "system");
  EXPECT_EQ(live.comm.bound_count, 4u);
  // The gateway's reply carries data only, with no quality, and both of its tags still count as
  // good.
  EXPECT_EQ(live.comm.bad_count, 0u);
  EXPECT_EQ(live.units.at("u1").status, "run");
}

}  // namespace
