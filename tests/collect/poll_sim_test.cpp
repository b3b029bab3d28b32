#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collect/realtime/realtime_store.hpp"
#include "collect/sim/screen_sim_state.hpp"
#include "core/screen/screen.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quarn_collect::realtime;
using quarn_collect::sim::ScreenSimState;
using quarn_core::screen::Link;
using quarn_core::screen::PointAccess;
using quarn_core::screen::PointDef;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;

PointDef point(std::string id, std::optional<PointValue> value) {
  PointDef p;
  p.id = id;
  p.label = "测点" + id;
  p.unit = "℃";
  p.value = std::move(value);
  return p;
}

// A running furnace with a calculated, an always-high, a text and an unset
// point; a unit in maintenance whose point is as high; a link with a point.
Screen furnace_screen() {
  Screen s;
  s.id = "furnace";
  Unit& u1 = s.units.emplace_back();
  u1.id = "U1";
  u1.name = "1号炉";
  u1.status = "run";
  u1.phase = "保温";
  PointDef temp = point("temp", 50.0);
  temp.sp = 48;
  temp.lo = 0;
  temp.hi = 100;
  temp.tag = " calc.T ";
  temp.access = PointAccess::read_write;
  u1.points.push_back(temp);
  PointDef hot = point("hot", 150.0);  // outside its limit, so the walk stays up there
  hot.hi = 100;
  hot.tag = "";
  u1.points.push_back(hot);
  u1.points.push_back(point("state", PointValue("正常")));
  u1.points.push_back(point("unset", std::nullopt));

  Unit& u2 = s.units.emplace_back();
  u2.id = "U2";
  u2.name = "2号炉";
  u2.status = "maint";
  u2.verdict = "待检";
  PointDef hot2 = point("hot2", 150.0);
  hot2.hi = 100;
  u2.points.push_back(hot2);

  Link& l = s.links.emplace_back();
  l.from = "U1";
  l.to = "U2";
  PointDef flow = point("flow", -3.5);
  flow.lo = 0;
  l.points.push_back(flow);
  return s;
}

UltoSamples calc_of(std::string tag, PointQuality q, std::optional<PointValue> v) {
  UltoSamples out;
  out.emplace(tag, UltoSample{.tag = tag, .time = "07:59:58", .value = std::move(v), .quality = q});
  return out;
}

// The clock stands at 2026-01-01 08:00:00 local.
class PollSimTest : public testing::Test {
 protected:
  halvane_test::ManualClock clock;
  RealtimeStore store{clock};
  Screen screen = furnace_screen();
};

TEST_F(PollSimTest, SnapshotShowsTheSimulatedStateAndIsStored) {
  const ScreenLive live = store.poll_sim(screen, {});
  EXPECT_EQ(live.tick, 1u);
  EXPECT_EQ(live.timestamp, "2026-01-01 08:00:00");
  EXPECT_EQ(live.comm, (CommStatus{.mode = "sim",
                                   .label = "内置仿真",
                                   .online = true,
                                   .detail = "内置工业仿真运行中（只读，未连接现场设备）",
                                   .bound_count = 0,
                                   .bad_count = 0}));

  // The same screen stepped once on its own gives the same values and trends.
  ScreenSimState state = ScreenSimState::create(screen, clock);
  state.step(screen, clock);
  EXPECT_EQ(live.trends, trend_lists(state.trends()));
  ASSERT_EQ(live.points.size(), 6u);
  for (const auto& [id, p] : live.points) {
    SCOPED_TRACE(id);
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.source, "sim");
    EXPECT_EQ(p.updated_at, "08:00:00");
    EXPECT_EQ(p.value, state.values().at(id));
    EXPECT_EQ(p.quality, p.value ? PointQuality::good : PointQuality::not_inited);
  }
  const LivePoint& temp = live.points.at("temp");
  EXPECT_EQ(temp.tag, " calc.T ");  // as written
  EXPECT_EQ(temp.label, "测点temp");
  EXPECT_EQ(temp.unit, "℃");
  EXPECT_EQ(temp.sp, 48.0);
  EXPECT_EQ(temp.lo, 0.0);
  EXPECT_EQ(temp.hi, 100.0);
  EXPECT_EQ(temp.access, PointAccess::read_write);
  ASSERT_TRUE(temp.delta.has_value());
  EXPECT_NEAR(*temp.delta, temp.value->as_number() - 48.0, 5e-4);
  EXPECT_FALSE(live.points.at("hot").delta.has_value());  // no set point
  EXPECT_FALSE(live.points.at("state").delta.has_value());
  EXPECT_EQ(live.points.at("unset").quality, PointQuality::not_inited);
  EXPECT_FALSE(live.points.at("unset").value.has_value());
  EXPECT_EQ(live.points.at("flow").tag, "");

  EXPECT_EQ(store.latest_snapshot("furnace"), live);
  EXPECT_EQ(store.poll_sim(screen, {}).tick, 2u);
}

TEST_F(PollSimTest, LimitAlarmsFollowThePointOrderAndMarkTheirUnit) {
  const ScreenLive live = store.poll_sim(screen, {});
  ASSERT_EQ(live.alarms.size(), 2u);
  EXPECT_EQ(live.alarms[0].point_id, "hot");
  EXPECT_EQ(live.alarms[0].owner_id, "U1");
  EXPECT_EQ(live.alarms[0].level, "high");
  EXPECT_EQ(live.alarms[0].value, live.points.at("hot").value->as_number());
  EXPECT_EQ(live.alarms[1].point_id, "flow");  // link points are checked as running
  EXPECT_EQ(live.alarms[1].owner_id, "link_0");
  EXPECT_EQ(live.alarms[1].level, "low");
  EXPECT_EQ(live.points.at("hot").alarm, "high");
  EXPECT_EQ(live.points.at("flow").alarm, "low");
  EXPECT_FALSE(live.points.at("hot2").alarm.has_value());  // its unit is in maintenance
  EXPECT_FALSE(live.points.at("temp").alarm.has_value());

  ASSERT_EQ(live.units.size(), 2u);
  EXPECT_EQ(
      live.units.at("U1"),
      (LiveUnit{.id = "U1", .status = "run", .has_alarm = true, .phase = "保温", .verdict = ""}));
  EXPECT_EQ(
      live.units.at("U2"),
      (LiveUnit{
          .id = "U2", .status = "maint", .has_alarm = false, .phase = "", .verdict = "待检"}));
}

TEST_F(PollSimTest, CalculatedTagsReplaceTheSimulatedValue) {
  struct Case {
    const char* name;
    UltoSamples calc;
    const char* source;
    PointQuality quality;
    std::optional<PointValue> value;  // none: the simulated value
    std::optional<std::string> alarm;
  };
  const Case cases[] = {
      {"good sample", calc_of("calc.T", PointQuality::good, 12.5), "calc", PointQuality::good,
       PointValue(12.5), std::nullopt},
      {"good sample above hi", calc_of("calc.T", PointQuality::good, 120.0), "calc",
       PointQuality::good, PointValue(120.0), "high"},
      {"good text sample", calc_of("calc.T", PointQuality::good, PointValue("满")), "calc",
       PointQuality::good, PointValue("满"), std::nullopt},
      {"bad sample shows no value and no alarm", calc_of("calc.T", PointQuality::bad, std::nullopt),
       "calc", PointQuality::bad, std::nullopt, std::nullopt},
      {"another tag leaves the simulation", calc_of("calc.X", PointQuality::good, 1.0), "sim",
       PointQuality::good, std::nullopt, std::nullopt},
      {"a name with the blanks is not a match", calc_of(" calc.T ", PointQuality::good, 1.0), "sim",
       PointQuality::good, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeStore s{clock};
    const ScreenLive live = s.poll_sim(screen, c.calc);
    const LivePoint& p = live.points.at("temp");
    EXPECT_EQ(p.source, c.source);
    EXPECT_EQ(p.quality, c.quality);
    EXPECT_EQ(p.alarm, c.alarm);
    EXPECT_EQ(p.tag, " calc.T ");
    if (std::string(c.source) == "calc") {
      EXPECT_EQ(p.value, c.value);
      EXPECT_EQ(p.updated_at, "07:59:58");
    } else {
      ASSERT_TRUE(p.value.has_value());
      EXPECT_NEAR(p.value->as_number(), 50.0, 3.0);
      EXPECT_EQ(p.updated_at, "08:00:00");
    }
    const bool numeric = p.value && p.value->is_number();
    EXPECT_EQ(p.delta.has_value(), numeric);
    if (numeric) {
      EXPECT_NEAR(*p.delta, p.value->as_number() - 48.0, 5e-4);
    }
    EXPECT_EQ(live.alarms.size(), c.alarm ? 3u : 2u);
    EXPECT_EQ(live.points.at("hot").source, "sim");  // its tag is empty
  }
}

TEST_F(PollSimTest, DeltaIsRoundedToThreeDecimalsHalfAwayFromZero) {
  struct Case {
    double value, sp, delta;
  };
  // Differences of ±0.0625 are exact ties at the third decimal.
  const Case cases[] = {{1.0, 1.0625, -0.063}, {1.0625, 1.0, 0.063}, {2.5, 2.0, 0.5}};
  for (const Case& c : cases) {
    Screen s;
    s.id = "delta";
    Unit& u = s.units.emplace_back();
    u.id = "U";
    PointDef p = point("p", 1.0);
    p.sp = c.sp;
    p.tag = "t";
    u.points.push_back(p);
    RealtimeStore st{clock};
    const ScreenLive live = st.poll_sim(s, calc_of("t", PointQuality::good, c.value));
    ASSERT_TRUE(live.points.at("p").delta.has_value()) << c.value;
    EXPECT_EQ(*live.points.at("p").delta, c.delta) << c.value << " - " << c.sp;
  }
}

// A pass writes over the points and trends of the last one when nothing but
// the store holds them: what it writes equals a build from nothing, and a
// snapshot held elsewhere keeps every byte.
TEST_F(PollSimTest, LastPassPointsAreReusedOnlyWhenNobodyElseHoldsThem) {
  struct Case {
    std::string label;
    bool hold;    // a reader keeps the first snapshot
    bool shrink;  // the second pass has fewer points
  };
  for (const Case& c : {Case{"held by a reader", true, false}, Case{"let go", false, false},
                        Case{"let go, fewer points", false, true}}) {
    SCOPED_TRACE(c.label);
    RealtimeStore reused{clock};
    RealtimeStore fresh{clock};  // every snapshot pinned: always built anew
    std::vector<std::shared_ptr<const ScreenLive>> pinned;
    Screen s = furnace_screen();
    // The first pass differs in every field the second writes: a calculated
    // value above its limit, its time and source.
    const UltoSamples calc = calc_of("calc.T", PointQuality::good, 120.0);
    (void)reused.poll_sim(s, calc);
    (void)fresh.poll_sim(s, calc);
    pinned.push_back(fresh.shared_snapshot("furnace"));
    const auto first = c.hold ? reused.shared_snapshot("furnace") : nullptr;
    std::string before;
    if (first) append_live(before, *first);

    if (c.shrink) s.units[1].points.clear();
    clock.advance(1s);
    const ScreenLive again = reused.poll_sim(s, {});
    EXPECT_EQ(again, fresh.poll_sim(s, {}));
    EXPECT_EQ(again.points.at("temp").source, "sim");
    EXPECT_FALSE(again.points.at("temp").alarm.has_value());
    EXPECT_EQ(again.points.size(), c.shrink ? 5u : 6u);
    if (first) {
      std::string after;
      append_live(after, *first);
      EXPECT_EQ(after, before);
      EXPECT_EQ(first->points.at("temp").source, "calc");
    }
  }
}

// As the loop runs it: each pass writes over the snapshot object the last
// one built (its texts keep their room) and stores a finished copy in an
// object of the store's that nobody holds. Over more passes than the store
// keeps objects for, a snapshot a reader holds keeps every byte, and every
// pass equals a build from nothing, whatever the object held before.
TEST_F(PollSimTest, WrittenOverSnapshotsLeaveHeldOnesAlone) {
  struct Case {
    std::string label;
    std::size_t hold_every;  // a reader keeps the stored copy of every n-th pass; 0: none
    bool shrink_at_half;     // the screen loses a unit halfway
  };
  const Case cases[] = {
      {"nobody holds any", 0, false},
      {"every pass held", 1, false},
      {"every third held", 3, false},
      {"every other held, the screen shrinks", 2, true},
  };
  constexpr std::size_t kPasses = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RealtimeStore reused{clock};
    RealtimeStore fresh{clock};
    Screen s = furnace_screen();
    ScreenLive room;  // the loop's snapshot, handed from pass to pass
    std::vector<std::pair<std::shared_ptr<const ScreenLive>, std::string>> held;
    for (std::size_t pass = 0; pass < kPasses; ++pass) {
      if (c.shrink_at_half && pass == kPasses / 2) s.units.pop_back();
      // Above its limit every other pass: the marks, alarms and units differ.
      const UltoSamples calc =
          pass % 2 == 0 ? calc_of("calc.T", PointQuality::good, 120.0) : UltoSamples{};
      reused.poll_sim(s, calc, room);
      const ScreenLive expected = fresh.poll_sim(s, calc);
      EXPECT_EQ(room, expected) << "pass " << pass;
      reused.release_for("furnace", room);
      room.points.edit().unsorted_tail().front().second.label = "marked";
      const auto stored = reused.store_copy("furnace", room);
      EXPECT_EQ(reused.shared_snapshot("furnace"), stored);
      EXPECT_EQ(*stored, room);
      if (c.hold_every != 0 && pass % c.hold_every == 0) {
        std::string text;
        append_live(text, *stored);
        held.emplace_back(stored, std::move(text));
      }
      for (const auto& [snapshot, text] : held) {
        std::string now;
        append_live(now, *snapshot);
        EXPECT_EQ(now, text) << "held snapshot changed by pass " << pass;
      }
      clock.advance(1s);
    }
  }
}

// The last pass's alarm list is lent to the marks of the next pass, once,
// only when nothing but the store holds it: a reader's list keeps every entry.
TEST_F(PollSimTest, LastPassAlarmListIsLentOnlyWhenNobodyElseHoldsIt) {
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held by a reader" : "let go");
    RealtimeStore st{clock};
    const Screen s = furnace_screen();
    const std::size_t listed =
        st.poll_sim(s, calc_of("calc.T", PointQuality::good, 120.0)).alarms.size();
    ASSERT_GT(listed, 0u);
    const auto first = hold ? st.shared_snapshot("furnace") : nullptr;
    std::string before;
    if (first) append_live(before, *first);

    clock.advance(1s);
    (void)st.poll_sim(s, {});
    const SharedList<LiveAlarm> room = st.take_alarm_room("furnace");
    EXPECT_EQ(room.size(), hold ? 0u : listed);
    EXPECT_TRUE(room.unshared());
    EXPECT_TRUE(st.take_alarm_room("furnace").empty()) << "lent once";
    if (first) {
      std::string after;
      append_live(after, *first);
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(PollSimTest, RemovingTheScreenStartsItsSimulationAfresh) {
  const ScreenLive first = store.poll_sim(screen, {});
  for (int i = 0; i < 5; ++i) (void)store.poll_sim(screen, {});
  store.remove_screen("furnace");
  const ScreenLive again = store.poll_sim(screen, {});
  EXPECT_EQ(again.tick, 1u);
  EXPECT_EQ(again.points, first.points);
  EXPECT_EQ(again.trends, first.trends);
}

TEST_F(PollSimTest, EditedScreenShowsNewPointsAndKeepsTrendsOfRemovedOnes) {
  (void)store.poll_sim(screen, {});
  screen.units[0].points.push_back(point("added", 5.5));
  screen.units[1].points.clear();
  clock.advance(5s);
  const ScreenLive live = store.poll_sim(screen, {});
  EXPECT_EQ(live.tick, 2u);
  ASSERT_TRUE(live.points.contains("added"));
  EXPECT_FALSE(live.points.contains("hot2"));
  ASSERT_EQ(live.trends.at("added").size(), 2u);  // admitted, then stepped
  EXPECT_EQ(live.trends.at("added")[0], (TrendPoint{"08:00:05", 5.5}));
  EXPECT_EQ(live.trends.at("hot2").size(), 17u);  // 16 back-filled and the first tick
  EXPECT_EQ(live.trends.at("temp").size(), 18u);
  EXPECT_TRUE(live.trends.at("state").empty());
}

// Whatever order the visit gives and however an edit moves the ids, the
// points stand in id order, each with its own definition and value; of
// points sharing an id the last visited one shows, as a map assigned in
// visit order keeps it.
TEST_F(PollSimTest, PointsStandInIdOrderThroughEditsOfTheVisit) {
  struct Case {
    std::string label;
    std::function<void(Screen&)> edit;  // between the second and third pass
  };
  const Case cases[] = {
      {"unchanged", [](Screen&) {}},
      {"two points swapped",
       [](Screen& s) { std::swap(s.units[0].points[0], s.units[0].points[1]); }},
      {"a point renamed to sort last", [](Screen& s) { s.units[0].points[0].id = "zz"; }},
      {"a point renamed to sort first", [](Screen& s) { s.units[0].points[2].id = "a"; }},
      {"a point added in front",
       [](Screen& s) { s.units[0].points.insert(s.units[0].points.begin(), point("p10", 3.0)); }},
      {"a unit removed", [](Screen& s) { s.units.erase(s.units.begin()); }},
      {"an id given to a second point",
       [](Screen& s) {
         s.units[1].points[0].id = "hot";
         s.units[1].points[0].label = "第二个";
       }},
      {"the shared id taken back", [](Screen& s) { s.units[1].points[0].id = "hot3"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RealtimeStore live_store{clock};
    Screen s = furnace_screen();
    s.units[0].points.push_back(point("p9", 9.0));
    s.units[1].points.push_back(point("hot", 120.0));  // shares the id of U1's "hot"
    s.units[1].points.back().label = "2号炉温度";
    (void)live_store.poll_sim(s, {});
    clock.advance(1s);
    (void)live_store.poll_sim(s, {});
    c.edit(s);
    clock.advance(1s);
    const ScreenLive live = live_store.poll_sim(s, {});

    std::map<std::string, const PointDef*> last;  // the definition that shows
    s.visit_points([&](const auto& e) { last[e.point.id] = &e.point; });
    std::vector<std::string> want;
    for (const auto& [id, def] : last) want.push_back(id);
    std::vector<std::string> got;
    for (const auto& [id, lp] : live.points) {
      got.push_back(id);
      SCOPED_TRACE(id);
      EXPECT_EQ(lp.id, id);
      ASSERT_TRUE(last.contains(id));
      EXPECT_EQ(lp.label, last[id]->label);
      // A numeric point shows the value its trend got this tick.
      if (lp.value && lp.value->if_number() && !live.trends.at(id).empty())
        EXPECT_EQ(*lp.value->if_number(), live.trends.at(id).back().v);
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
