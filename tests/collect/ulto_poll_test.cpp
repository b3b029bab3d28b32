/*
 * Checks how a realtime store turns one gateway read into the live picture of a screen: point
 * values, unit status, alarms, trends and the status line. The tags to read are picked from the
 * screen first, then the read result, good or failed, is merged with calculated samples by
 * apply_ulto_poll. Most tests build the read by hand; the last one runs the whole road against a
 * fake gateway. The tick and the trend rings live on in the store from call to call, so a test
 * that depends on them must count its polls or take a fresh store.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "collect/realtime/ulto_poll.hpp"
#include "collect/ulto/driver.hpp"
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
using quarn_collect::driver::DriverError;
using quarn_collect::driver::DriverResult;
using quarn_core::screen::Link;
using quarn_core::screen::PointDef;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;

// ManualClock starts at 2026-01-01T00:00:00Z, shown at UTC+8.
constexpr const char* kStamp = "2026-01-01 08:00:00";
// The clock's time without the date. It marks points for which the store had to make up a quality,
// while a delivered sample keeps its own time, 07:59:58 by default.
constexpr const char* kLabel = "08:00:00";
// Nothing connects to this address: the reads are built by hand, and the store uses the text in
// the status line.
constexpr const char* kUrl = "http://127.0.0.1:9";
constexpr const char* kLink = "只读连接 http://127.0.0.1:9";

// The set point and the limits keep their defaults, so a test about delta or alarms sets them
// itself. The label and the unit show up again in the expected alarm texts.
PointDef tagged_point(std::string id, std::optional<std::string> tag) {
  PointDef p;
  p.id = std::move(id);
  p.label = "温度";
  p.unit = "℃";
  p.tag = std::move(tag);
  return p;
}

DriverResult<UltoSamples> read_ok(std::vector<UltoSample> list) { return samples(std::move(list)); }

// The text reappears after the error's own prefix in the status line expected for a gateway that
// is down.
DriverResult<UltoSamples> read_failed() {
  return std::unexpected(DriverError::Communication("连接被拒绝"));
}

// The store follows this clock, so the clock has to be declared before it: members are built in
// the order of declaration and destroyed in reverse.
class UltoPollTest : public testing::Test {
 protected:
  halvane_test::ManualClock clock;
  RealtimeStore store{clock};
};

TEST(ScreenUltoTags, SortedTrimmedWithoutRepeatsBlanksOrExcluded) {
  struct Case {
    std::vector<std::optional<std::string>> unit_tags;
    std::vector<std::optional<std::string>> link_tags;
    TagNameSet excluded;
    std::vector<std::string> want;
  };
  // Tags are trimmed before repeats are dropped, so "B", " A", "B" gives A and B. Excluded names
  // are not trimmed, so " M" does not remove M. The order goes by character code, which puts "B"
  // before "a".
  const Case cases[] = {
      {{"B", " A", "B", ""}, {}, {}, {"A", "B"}},
      {{"B", " A", "B", ""}, {}, {"A"}, {"B"}},
      {{std::nullopt, " \t", "\u3000"}, {}, {}, {}},
      {{"Z"}, {"M ", "Z"}, {}, {"M", "Z"}},
      {{"Z"}, {"M"}, {" M"}, {"M", "Z"}},  // the excluded names are compared exactly
      {{"b", "B", "a"}, {}, {}, {"B", "a", "b"}},
  };
  for (const Case& c : cases) {
    std::vector<PointDef> unit_points;
    for (std::size_t i = 0; i < c.unit_tags.size(); ++i)
      unit_points.push_back(tagged_point("u" + std::to_string(i), c.unit_tags[i]));
    // Points on links count as well: Z on the unit together with "M " and Z on the link gives M
    // and Z.
    Link link;
    for (std::size_t i = 0; i < c.link_tags.size(); ++i)
      link.points.push_back(tagged_point("l" + std::to_string(i), c.link_tags[i]));
    Unit u = unit("u", unit_points);
    // No expected list contains this name, which shows that a unit's status tag is not collected.
    u.status_tag = "RUN_STATE";
    const Screen s = screen_of({u}, {link});
    EXPECT_EQ(screen_ulto_tags(s, c.excluded), c.want) << testing::PrintToString(c.want);
  }
}

// The status line and counts of the whole screen, for the gateway's answer.
TEST_F(UltoPollTest, StatusLineFollowsTheReadAndTheBadPoints) {
  // The bound count covers points whose tag is not blank, and the bad count those among them that
  // end up without a good value.
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> tags;
    std::string url;
    DriverResult<UltoSamples> read;
    bool online;
    std::string label;
    std::string detail;
    std::uint64_t bound;
    std::uint64_t bad;
  };
  const auto three_good = read_ok({sample("A", 1.0), sample("B", 2.0), sample("C", "开")});
  const Case cases[] = {
      {"nothing bound",
       {std::nullopt, "", " "},
       kUrl,
       three_good,
       true,
       "ULTO 已连（未绑点）",
       std::string(kLink) + "（当前画面未绑定 ULTO 点位）",
       0,
       0},
      {"all good",
       {"A", "B", "C", ""},
       kUrl,
       three_good,
       true,
       "ULTO 实时",
       std::string(kLink) + "（已绑 3 点，全部正常）",
       3,
       0},
      {"one not returned",
       {"A", "B", "D"},
       kUrl,
       three_good,
       true,
       "ULTO 实时（1 点坏质量）",
       std::string(kLink) + "（已绑 3 点，1 点无有效数据）",
       3,
       1},
      {"bad quality returned",
       {"A", "B"},
       kUrl,
       read_ok({sample("A", std::nullopt, PointQuality::bad), sample("B", 2.0)}),
       true,
       "ULTO 实时（1 点坏质量）",
       std::string(kLink) + "（已绑 2 点，1 点无有效数据）",
       2,
       1},
      {"url used unchanged",
       {"A"},
       " http://gw ",
       read_ok({sample("B", 2.0)}),
       true,
       "ULTO 实时（1 点坏质量）",
       "只读连接  http://gw （已绑 1 点，1 点无有效数据）",
       1,
       1},
      {"gateway down",
       {"A", "B", ""},
       kUrl,
       read_failed(),
       false,
       "ULTO 离线",
       "通讯断开或超时：连接被拒绝",
       2,
       2},
      {"no gateway set",
       {"A", "B"},
       " \t",
       std::unexpected(DriverError::InvalidConfig("地址为空")),
       false,
       "ULTO 未配置",
       "驱动配置无效：地址为空",
       2,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PointDef> pts;
    for (std::size_t i = 0; i < c.tags.size(); ++i)
      pts.push_back(tagged_point("p" + std::to_string(i), c.tags[i]));
    const Screen s = screen_of({unit("u1", pts)});
    // All cases share the fixture's store. That works because the status line depends on this call
    // alone, not on earlier polls.
    const ScreenLive live = store.apply_ulto_poll(s, c.url, c.read, {});
    EXPECT_EQ(live.comm.mode, "ulto");
    EXPECT_EQ(live.comm.online, c.online);
    EXPECT_EQ(live.comm.label, c.label);
    EXPECT_EQ(live.comm.detail, c.detail);
    EXPECT_EQ(live.comm.bound_count, c.bound);
    EXPECT_EQ(live.comm.bad_count, c.bad);
  }
}

// One bound point under every combination of where its value can come from.
TEST_F(UltoPollTest, PointTakesCalcFirstThenTheGatewayThenMadeUpQualities) {
  struct Case {
    const char* name;
    std::optional<std::string> tag;
    std::string url;
    DriverResult<UltoSamples> read;
    UltoSamples calc;
    std::string want_tag;
    std::string source;
    PointQuality quality;
    std::optional<PointValue> value;
    std::string updated_at;
  };
  // The tag is trimmed first, and a blank one leaves the point unbound even if a sample with an
  // empty tag exists. Next comes a calculated sample, which wins whatever its quality: with 4.0
  // good from the gateway and 9.0 of bad format calculated, the point shows the bad quality and no
  // value. Then follows the gateway's sample. If there is none, the made-up quality tells why: no
  // address, read failed or tag missing, the first of these coming before a failed read.
  const Case cases[] = {
      {"no tag",
       std::nullopt,
       kUrl,
       read_ok({}),
       {},
       "",
       "unbound",
       PointQuality::not_inited,
       std::nullopt,
       ""},
      {"blank tag",
       "  ",
       kUrl,
       read_ok({sample("", 1.0)}),
       {},
       "",
       "unbound",
       PointQuality::not_inited,
       std::nullopt,
       ""},
      {"gateway good",
       "T",
       kUrl,
       read_ok({sample("T", 4.0)}),
       {},
       "T",
       "ulto",
       PointQuality::good,
       PointValue(4.0),
       "07:59:58"},
      {"blanks around tag",
       " T\t",
       kUrl,
       read_ok({sample("T", 4.0)}),
       {},
       "T",
       "ulto",
       PointQuality::good,
       PointValue(4.0),
       "07:59:58"},
      {"gateway value of bad quality dropped",
       "T",
       kUrl,
       read_ok({sample("T", 4.0, PointQuality::uncertain, "07:00:00")}),
       {},
       "T",
       "ulto",
       PointQuality::uncertain,
       std::nullopt,
       "07:00:00"},
      {"gateway lacks tag",
       "T",
       kUrl,
       read_ok({sample("U", 4.0)}),
       {},
       "T",
       "ulto",
       PointQuality::not_exist,
       std::nullopt,
       kLabel},
      {"gateway down",
       "T",
       kUrl,
       read_failed(),
       {},
       "T",
       "ulto",
       PointQuality::device_disconnect,
       std::nullopt,
       kLabel},
      {"no gateway set",
       "T",
       "",
       read_failed(),
       {},
       "T",
       "ulto",
       PointQuality::not_inited,
       std::nullopt,
       kLabel},
      {"calc wins over gateway", "T", kUrl, read_ok({sample("T", 4.0)}),
       samples({sample("T", 9.0, PointQuality::good, "06:00:00")}), "T", "calc", PointQuality::good,
       PointValue(9.0), "06:00:00"},
      {"calc while gateway down", "T", kUrl, read_failed(),
       samples({sample("T", 9.0, PointQuality::good, "06:00:00")}), "T", "calc", PointQuality::good,
       PointValue(9.0), "06:00:00"},
      {"calc of bad quality", "T", kUrl, read_ok({sample("T", 4.0)}),
       samples({sample("T", 9.0, PointQuality::not_format, "06:00:00")}), "T", "calc",
       PointQuality::not_format, std::nullopt, "06:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Screen s = screen_of({unit("u1", {tagged_point("p", c.tag)})});
    const ScreenLive live = store.apply_ulto_poll(s, c.url, c.read, c.calc);
    ASSERT_EQ(live.points.size(), 1u);
    const LivePoint& p = live.points.at("p");
    EXPECT_EQ(p.tag, c.want_tag);
    EXPECT_EQ(p.source, c.source);
    EXPECT_EQ(p.quality, c.quality);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.updated_at, c.updated_at);
    // An unbound point is not good either, but it must not be counted as bad.
    const bool bad = !c.want_tag.empty() && c.quality != PointQuality::good;
    EXPECT_EQ(live.comm.bad_count, bad ? 1u : 0u);
  }
}

// What a good value adds to its point: delta, alarm, trend point.
TEST_F(UltoPollTest, GoodValuesGetDeltaAlarmAndTrendOnlyWhenNumeric) {
  struct Case {
    const char* name;
    PointValue value;
    std::string status;
    std::optional<double> delta;
    std::optional<std::string> alarm;
    bool trend;
  };
  // With a set point of 10 and limits 0 and 80, the value 12.5 gives a delta of 2.5, and 10.12345
  // gives 0.12345, rounded to 0.123. A value equal to a limit raises no alarm; 80.5 does.
  // Maintenance suppresses the alarm but keeps the delta and the trend. Text and booleans are good
  // values, yet get none of the three.
  const Case cases[] = {
      {"within limits", PointValue(12.5), "run", 2.5, std::nullopt, true},
      {"on the upper limit", PointValue(80.0), "run", 70.0, std::nullopt, true},
      {"above the upper limit", PointValue(80.5), "run", 70.5, "high", true},
      {"below the lower limit", PointValue(-4.5), "run", -14.5, "low", true},
      {"above the limit under maintenance", PointValue(99.0), "maint", 89.0, std::nullopt, true},
      {"delta rounded to 3 decimals", PointValue(10.12345), "run", 0.123, std::nullopt, true},
      {"text", PointValue("高"), "run", std::nullopt, std::nullopt, false},
      {"boolean", PointValue(true), "run", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A ring stays in its store between polls, so with a shared store the text and boolean cases
    // would find the ring of an earlier number.
    RealtimeStore fresh{clock};
    PointDef p = tagged_point("p", "T");
    p.sp = 10.0;
    p.lo = 0.0;
    p.hi = 80.0;
    const Screen s = screen_of({unit("u1", {p}, c.status)});
    const ScreenLive live = fresh.apply_ulto_poll(s, kUrl, read_ok({sample("T", c.value)}), {});
    const LivePoint& lp = live.points.at("p");
    EXPECT_EQ(lp.value, c.value);
    // Ends the test on a mismatch, so the dereference below is reached only when both sides hold a
    // value.
    ASSERT_EQ(lp.delta.has_value(), c.delta.has_value());
    if (c.delta) {
      EXPECT_DOUBLE_EQ(*lp.delta, *c.delta);
    }
    EXPECT_EQ(lp.alarm, c.alarm);
    EXPECT_EQ(live.alarms.size(), c.alarm ? 1u : 0u);
    EXPECT_EQ(live.units.at("u1").has_alarm, c.alarm.has_value());
    EXPECT_EQ(live.trends.contains("p"), c.trend);
  }
}

// Alarms come in the order of the screen, units before links. A link has no id here, so its owner
// id is built from its index, link_0, and its name in the text from both ends. H at 80.5 is above
// 80 and C at 1 is below 5, while X has no limits and leaves its unit without an alarm.
TEST_F(UltoPollTest, AlarmsFollowPointOrderAndNameTheirOwner) {
  PointDef hot = tagged_point("hot", "H");
  hot.hi = 80.0;
  PointDef cold = tagged_point("cold", "C");
  cold.lo = 5.0;
  Link link;
  link.from = "泵";
  link.to = "罐";
  link.points = {cold};
  const Screen s = screen_of({unit("u1", {hot}), unit("u2", {tagged_point("x", "X")})}, {link});
  const ScreenLive live = store.apply_ulto_poll(
      s, kUrl, read_ok({sample("H", 80.5), sample("C", 1.0), sample("X", 1.0)}), {});
  // Checked with ASSERT because the lines below index both entries.
  ASSERT_EQ(live.alarms.size(), 2u);
  EXPECT_EQ(live.alarms[0].point_id, "hot");
  EXPECT_EQ(live.alarms[0].text, "反应釜温度偏高（当前 80.5℃，上限 80）");
  EXPECT_EQ(live.alarms[1].owner_id, "link_0");
  EXPECT_EQ(live.alarms[1].text, "泵→罐温度偏低（当前 1℃，下限 5）");
  EXPECT_TRUE(live.units.at("u1").has_alarm);
  EXPECT_FALSE(live.units.at("u2").has_alarm);
}

// A unit keeps its configured status as long as the read succeeded and it has a good bound point
// or no bound point at all. It goes offline when it has bound points and none is good, or when the
// read failed, even with nothing bound.
TEST_F(UltoPollTest, UnitStatusFollowsItsBoundPoints) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> tags;
    DriverResult<UltoSamples> read;
    std::string status;
  };
  const auto g_bad = read_ok({sample("G", 1.0), sample("B", std::nullopt, PointQuality::bad)});
  // M is missing from the read, so it is as bad as B, which came back with bad quality. An unbound
  // point neither saves a unit nor takes it offline: B with a blank tag is offline, blank tags
  // alone are not.
  const Case cases[] = {
      {"one good one bad", {"G", "B"}, g_bad, "standby"},
      {"both bad", {"B", "M"}, g_bad, "offline"},
      {"bad and unbound", {"B", ""}, g_bad, "offline"},
      {"no bound point", {std::nullopt, " "}, g_bad, "standby"},
      {"no point", {}, g_bad, "standby"},
      {"gateway down", {"G"}, read_failed(), "offline"},
      {"gateway down, nothing bound", {}, read_failed(), "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PointDef> pts;
    for (std::size_t i = 0; i < c.tags.size(); ++i)
      pts.push_back(tagged_point("p" + std::to_string(i), c.tags[i]));
    // A configured status other than the default "run" shows that the status is passed through and
    // not invented.
    Unit u = unit("u1", pts, "standby");
    u.phase = "保温";
    const ScreenLive live = store.apply_ulto_poll(screen_of({u}), kUrl, c.read, {});
    const LiveUnit& lu = live.units.at("u1");
    EXPECT_EQ(lu.status, c.status);
    EXPECT_EQ(lu.phase, "保温");
    EXPECT_EQ(lu.verdict, "");
  }
}

// An empty read is still a successful one, so the good calculated value keeps the unit at "run".
// After a failed read the same value no longer helps the unit.
TEST_F(UltoPollTest, CalcValuesKeepAUnitRunningOnlyWhileTheGatewayAnswers) {
  const Screen s = screen_of({unit("u1", {tagged_point("p", "CALC")})});
  const UltoSamples calc = samples({sample("CALC", 3.0)});
  EXPECT_EQ(store.apply_ulto_poll(s, kUrl, read_ok({}), calc).units.at("u1").status, "run");
  EXPECT_EQ(store.apply_ulto_poll(s, kUrl, read_failed(), calc).units.at("u1").status, "offline");
}

// Points and units are stored by id, so the second of each replaces the first and one entry
// remains. Both points still count as bound, giving 2.
TEST_F(UltoPollTest, LaterPointsAndUnitsOfTheSameIdReplaceEarlierOnes) {
  Unit first = unit("u", {tagged_point("p", "A")}, "run");
  Unit second = unit("u", {tagged_point("p", "B")}, "fault");
  const ScreenLive live = store.apply_ulto_poll(screen_of({first, second}), kUrl,
                                                read_ok({sample("A", 1.0), sample("B", 2.0)}), {});
  ASSERT_EQ(live.points.size(), 1u);
  EXPECT_EQ(live.points.at("p").tag, "B");
  ASSERT_EQ(live.units.size(), 1u);
  EXPECT_EQ(live.units.at("u").status, "fault");
  EXPECT_EQ(live.comm.bound_count, 2u);
  // The two points share one ring, fed by both.
  EXPECT_EQ(live.trends.at("p").size(), 2u);
}

TEST_F(UltoPollTest, RingsKeepThe32NewestGoodPointsAcrossTicks) {
  // Q delivers text and must never get a ring, which is why a single trend is expected later.
  const Screen s = screen_of({unit("u1", {tagged_point("p", "T"), tagged_point("q", "Q")})});
  // Value i is stored at 08:00:00 plus i - 1 seconds. Of 40 values the last 32 remain, 9 to 40, so
  // the ring runs from 08:00:08 to 08:00:39.
  for (int i = 1; i <= 40; ++i) {
    store.apply_ulto_poll(s, kUrl, read_ok({sample("T", double(i)), sample("Q", "文本")}), {});
    clock.advance(1s);
  }
  // The failed read still counts as tick 41 but adds no trend point, so the ring must come out as
  // the 40 good polls left it.
  ScreenLive live = store.apply_ulto_poll(s, kUrl, read_failed(), {});
  EXPECT_EQ(live.tick, 41u);
  ASSERT_EQ(live.trends.size(), 1u);
  // Refers into live, so it must not be used after live is assigned again below.
  const auto& ring = live.trends.at("p");
  ASSERT_EQ(ring.size(), 32u);
  EXPECT_EQ(ring.front(), (TrendPoint{"08:00:08", 9.0}));
  EXPECT_EQ(ring.back(), (TrendPoint{"08:00:39", 40.0}));

  // A point that left the screen keeps showing its ring.
  live = store.apply_ulto_poll(screen_of({unit("u1", {tagged_point("r", "R")})}), kUrl,
                               read_ok({sample("R", 1.0)}), {});
  EXPECT_EQ(live.trends.at("p").size(), 32u);
  EXPECT_EQ(live.trends.at("r"), (std::vector<TrendPoint>{{"08:00:40", 1.0}}));
}

TEST_F(UltoPollTest, SnapshotIsStoredWhateverTheStoredTickAndTagSamplesStayUntouched) {
  const Screen s = screen_of({unit("u1", {tagged_point("p", "T")})});
  // A stored snapshot with a far higher tick: the poll must neither continue from 99 nor refuse to
  // overwrite it.
  ScreenLive later;
  later.tick = 99;
  store.replace_snapshot("line", later);
  // The same tag with another value from another source. The poll that follows reads 1.0 for T,
  // and the stored sample must stay at 7.0 from "plc".
  store.upsert_external_samples(samples({sample("T", 7.0)}), "plc");

  const ScreenLive live = store.apply_ulto_poll(s, kUrl, read_ok({sample("T", 1.0)}), {});
  EXPECT_EQ(live.tick, 1u);
  EXPECT_EQ(live.timestamp, kStamp);
  // The snapshot is stored under the screen's id, "line", as set by screen_of.
  EXPECT_EQ(store.latest_snapshot("line"), live);
  EXPECT_EQ(store.apply_ulto_poll(s, kUrl, read_ok({}), {}).tick, 2u);

  EXPECT_EQ(store.latest().at("T").value, PointValue(7.0));
  EXPECT_EQ(store.sources().at("T"), "plc");
}

// One tick of the legacy gateway mode against a gateway on loopback: the
// screen's tags are read once, stored, and merged with a calculated tag; then
// the gateway goes away.
TEST_F(UltoPollTest, TickRoadAgainstGateway) {
  // Only the first path gets a reply. That is enough: A has a value, and a name left out of the
  // table is not fetched again.
  halvane_test::FakeUltoGateway gw;
  gw.set_default("/v1/cms/io/read",
                 halvane_test::ScriptedReply::json(R"({"tagDatas":{"A":{"data":12.5}}})"));
  auto driver = quarn_collect::ulto::UltoDriver::create(gw.base_url(), 2s, {.clock = &clock});
  ASSERT_TRUE(driver.has_value()) << driver.error();

  PointDef a = tagged_point("a", "A");
  a.sp = 10.0;
  Link link;
  // Trims to the same tag as point a, so A is asked for once and its sample serves both points.
  link.points = {tagged_point("a2", " A")};
  const Screen s = screen_of({unit("u1", {a, tagged_point("gone", " GONE"), tagged_point("c", "CALC")})}, {link});
  const UltoSamples calc = samples({sample("CALC", 3.0, PointQuality::good, "07:00:00")});
  // CALC is excluded because its value is calculated, so the gateway is not asked for it.
  const auto names = screen_ulto_tags(s, {"CALC"});
  ASSERT_EQ(names, (std::vector<std::string>{"A", "GONE"}));

  auto read = halvane_test::run_awaitable(driver->read(names));
  ASSERT_TRUE(read.has_value()) << read.error();
  // Applying a poll does not touch the samples kept by tag, so they are stored in a step of their
  // own. This is what makes GONE appear in the latest samples below, with the quality the driver
  // gave it.
  store.record_ulto_samples(names, read);
  ScreenLive live = store.apply_ulto_poll(s, gw.base_url(), read, calc);
  EXPECT_TRUE(live.comm.online);
  EXPECT_EQ(live.comm.label, "ULTO 实时（1 点坏质量）");
  // Bound are a, gone, c and a2, and gone alone has no valid value.
  EXPECT_EQ(live.comm.detail, "只读连接 " + gw.base_url() + "（已绑 4 点，1 点无有效数据）");
  EXPECT_EQ(live.points.at("a").value, PointValue(12.5));
  EXPECT_EQ(live.points.at("a").delta, 2.5);
  EXPECT_EQ(live.points.at("a2").source, "ulto");
  EXPECT_EQ(live.points.at("gone").quality, PointQuality::not_exist);
  EXPECT_EQ(live.points.at("c").source, "calc");
  EXPECT_EQ(live.units.at("u1").status, "run");
  EXPECT_EQ(store.latest().at("GONE").quality, PointQuality::not_exist);

  // Makes the next read fail. The clock moves on as well, so that a time made up in this tick,
  // 08:00:01, can be told from the first one.
  gw.stop();
  clock.advance(1s);
  read = halvane_test::run_awaitable(driver->read(names));
  ASSERT_FALSE(read.has_value());
  live = store.apply_ulto_poll(s, gw.base_url(), read, calc);
  EXPECT_FALSE(live.comm.online);
  EXPECT_EQ(live.comm.label, "ULTO 离线");
  EXPECT_EQ(live.comm.detail, read.error().text());
  // The points a, a2 and gone are bad now, while c stays good through its calculated value.
  EXPECT_EQ(live.comm.bad_count, 3u);
  EXPECT_EQ(live.points.at("a").quality, PointQuality::device_disconnect);
  EXPECT_EQ(live.points.at("a").updated_at, "08:00:01");
  EXPECT_EQ(live.points.at("c").value, PointValue(3.0));
  EXPECT_EQ(live.units.at("u1").status, "offline");
  // The failed tick added nothing to the ring of a, whereas c gained a second point because
  // calculated values feed the trend without the gateway.
  EXPECT_EQ(live.trends.at("a"), (std::vector<TrendPoint>{{kLabel, 12.5}}));
  EXPECT_EQ(live.trends.at("c").size(), 2u);
}

}  // namespace
