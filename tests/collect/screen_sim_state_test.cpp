/*
 * Checks a simulated screen whose point values change by a seeded random walk. Small builders turn
 * a Def into a point, unit and Screen. Creating a state from a Screen back-fills the trends, and
 * stepping it moves the values on; small readers then pull out numbers, trend samples and time
 * labels. The screen id seeds the one generator that all points of a screen draw from, so the
 * tests can demand exact values and count the draws made. Fixture tests share a hand-moved clock,
 * which must be advanced before a step if its trend label is to differ from the last.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collect/sim/screen_sim_state.hpp"
#include "core/screen/screen.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using quarn_collect::sim::ScreenSimState;
using quarn_core::screen::PointDef;
using quarn_core::screen::PointValue;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;

// Every field but the id has a default, so a test case names just what matters to it. Designated
// initializers must follow the order of declaration: a case can write .sp before .lo, but not
// after it.
struct Def {
  std::string id;
  std::optional<PointValue> value = std::nullopt;
  std::optional<double> sp = std::nullopt;
  std::optional<double> lo = std::nullopt;
  std::optional<double> hi = std::nullopt;
  std::string kind = "analog";
};

PointDef sim_point(const Def& d) {
  PointDef p;
  p.id = d.id;
  p.label = d.id;
  p.value = d.value;
  p.sp = d.sp;
  p.lo = d.lo;
  p.hi = d.hi;
  p.kind = d.kind;
  return p;
}

Unit unit(std::string id, std::string status, std::vector<Def> defs) {
  Unit u;
  u.id = id;
  u.name = id;
  u.status = std::move(status);
  for (const Def& d : defs) u.points.push_back(sim_point(d));
  return u;
}

Screen screen_of(std::string id, std::vector<Unit> units) {
  Screen s;
  s.id = std::move(id);
  s.units = std::move(units);
  return s;
}

// An id that is not on the state throws from at(). A value that is empty or not a number records a
// failure and comes back as NaN, which compares unequal to everything, so the caller's own check
// fails too instead of reading an empty optional.
double number(const ScreenSimState& s, const std::string& id) {
  const auto& v = s.values().at(id);
  EXPECT_TRUE(v && v->is_number()) << id;
  return v && v->is_number() ? v->as_number() : std::nan("");
}

// Samples come out oldest first, so back() is the latest one and can be compared with the current
// value.
std::vector<double> trend_values(const ScreenSimState& s, const std::string& id) {
  std::vector<double> out;
  for (const auto& p : s.trends().at(id).to_list()) out.push_back(p.v);
  return out;
}

std::vector<std::string> trend_labels(const ScreenSimState& s, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& p : s.trends().at(id).to_list()) out.push_back(p.t);
  return out;
}

// Takes the state by value and returns it moved on, leaving the caller's copy alone. Comparing the
// result with random_state() tells how many random numbers a state has used: advanced(seed, 17)
// stands for 17 draws.
std::uint64_t advanced(std::uint64_t state, int draws) {
  for (int i = 0; i < draws; ++i) (void)quarn_collect::sim::splitmix_next(state);
  return state;
}

// The clock stands at local 08:00:00.
class ScreenSimTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so time moved in one test does not carry over
  // to the next.
  halvane_test::ManualClock clock;

  ScreenSimState create(const Screen& s) { return ScreenSimState::create(s, clock); }
  // Moves the clock before each step, so the first step after creation is labelled 08:00:05, not
  // 08:00:00. Tests that call step() directly leave the clock standing and give their samples
  // equal labels.
  void steps(ScreenSimState& state, const Screen& s, int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(5s);
      state.step(s, clock);
    }
  }
};

TEST(SimRandomTest, SeedAndGeneratorFollowThePublishedConstants) {
  using quarn_collect::sim::sim_seed;
  using quarn_collect::sim::splitmix_draw;
  using quarn_collect::sim::splitmix_next;
  EXPECT_EQ(sim_seed(""), 0xcbf29ce484222325ULL);   // the offset basis, already odd
  EXPECT_EQ(sim_seed("a"), 0xaf63dc4c8601ec8dULL);  // FNV-1a "a" with the low bit set
  EXPECT_EQ(sim_seed("line-1"), 0xab65ecc5ec19a29dULL);

  struct Case {
    std::uint64_t seed;
    std::vector<std::uint64_t> outputs;
  };
  const Case cases[] = {
      {0, {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL}},
      {1234567, {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL}},
  };
  for (const Case& c : cases) {
    // The generator changes the state it is given, so it runs on a copy; the outputs are
    // successive calls on that one state, and their order matters.
    std::uint64_t state = c.seed;
    for (const std::uint64_t want : c.outputs) EXPECT_EQ(splitmix_next(state), want) << c.seed;
  }

  std::uint64_t state = 0;
  // A draw keeps the top 53 bits of the next output and divides them by 2^53. A double holds 53
  // bits exactly, so nothing is rounded and exact equality is right; here the result is about
  // 0.883. The largest possible draw is (2^53 - 1) / 2^53, which is still below 1.
  EXPECT_EQ(splitmix_draw(state), static_cast<double>(0xe220a8397b1dcdafULL >> 11) / 0x1p53);
  for (int i = 0; i < 1000; ++i) {
    const double r = splitmix_draw(state);
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

// Values worked out by hand from the generator, the back-fill wave and the
// walk for a screen with a limited, a small, a driven, a flat and a count point.
TEST_F(ScreenSimTest, ReproducesTheWorkedValuesOfAScreen) {
  // The points share one random stream, so adding, removing or reordering a point that draws
  // shifts the expected numbers of those after it, and from the first tick on those of the others
  // too.
  const Screen s =
      screen_of("line-1", {unit("u1", "run",
                                {{.id = "temp", .value = 50, .lo = 0, .hi = 100},
                                 {.id = "flow", .value = 1.23},
                                 {.id = "level", .value = 12.5, .sp = 20}}),
                           unit("u2", "stop", {{.id = "idle", .value = 0}}),
                           unit("u3", "run", {{.id = "pcs", .value = 7, .kind = "count"}})});
  ScreenSimState state = create(s);
  EXPECT_EQ(state.tick(), 0u);
  // The back-fill swings around the definition and need not end on it: the last sample is 51 while
  // the current value stays 50.
  EXPECT_EQ(trend_values(state, "temp"),
            (std::vector<double>{51, 52, 52, 51, 51, 50, 49, 48, 49, 48, 49, 51, 52, 51, 51, 51}));
  EXPECT_EQ(trend_values(state, "flow"),
            (std::vector<double>{1.24, 1.24, 1.25, 1.23, 1.23, 1.23, 1.22, 1.22, 1.22, 1.22, 1.23,
                                 1.24, 1.24, 1.24, 1.24, 1.23}));
  EXPECT_EQ(trend_values(state, "level"),
            (std::vector<double>{12.6, 12.6, 12.6, 12.4, 12.4, 12.3, 12.3, 12.4, 12.5, 12.7, 12.6,
                                 12.7, 12.7, 12.5, 12.6, 12.3}));
  EXPECT_EQ(trend_values(state, "idle"), std::vector<double>(16, 0.0));
  EXPECT_EQ(trend_values(state, "pcs"), std::vector<double>(16, 7.0));
  EXPECT_EQ(number(state, "temp"), 50.0);  // creation keeps the defined values

  struct Tick {
    double temp, flow, level;
  };
  // For level, the first step goes a quarter of the way from 12.5 to its sp of 20, which is
  // 14.375. Noise of at most 1.5 % of 20, or 0.3, is added and the sum is rounded to one decimal,
  // giving 14.6. The next step starts from that rounded 14.6.
  const Tick ticks[] = {
      {52, 1.24, 14.6}, {52, 1.26, 16.1}, {54, 1.27, 17.0}, {54, 1.27, 17.7}, {51, 1.27, 18.4}};
  for (const Tick& t : ticks) {
    steps(state, s, 1);
    SCOPED_TRACE(state.tick());
    EXPECT_EQ(number(state, "temp"), t.temp);
    EXPECT_EQ(number(state, "flow"), t.flow);
    EXPECT_EQ(number(state, "level"), t.level);
    EXPECT_EQ(number(state, "idle"), 0.0);
  }
}

TEST_F(ScreenSimTest, SameScreenIdRepeatsItselfAndOtherIdsDiverge) {
  const auto build = [](std::string id) {
    return screen_of(std::move(id), {unit("u1", "run",
                                          {{.id = "a", .value = 50, .lo = 0, .hi = 100},
                                           {.id = "b", .value = 3.7},
                                           {.id = "c", .value = 120, .sp = 125}})});
  };
  const Screen one = build("line-1");
  const Screen other = build("line-2");
  ScreenSimState first = create(one);
  ScreenSimState again = create(one);
  ScreenSimState third = create(other);
  bool diverged = false;
  for (int i = 0; i < 50; ++i) {
    first.step(one, clock);
    again.step(one, clock);
    third.step(other, clock);
    ASSERT_EQ(first.values(), again.values()) << "tick " << i + 1;
    // One differing tick is enough. Rounded values of two streams may agree on a single tick, so
    // no particular tick is required to differ.
    diverged = diverged || first.values() != third.values();
  }
  EXPECT_EQ(first.random_state(), again.random_state());
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(trend_values(first, id), trend_values(again, id)) << id;
  }
  EXPECT_TRUE(diverged);
}

// The walk over 200 ticks: every value and, once the drive has settled, the
// values from tick 100 on.
TEST_F(ScreenSimTest, WalkKeepsToItsBandAndToZeroWhereTheDefinitionSaysSo) {
  using Pred = std::function<bool(double)>;
  // For cases that have nothing more to ask once the walk has settled.
  const auto any = [](double) { return true; };
  const auto whole = [](double v) { return v == std::round(v); };
  // Two-decimal values are mostly not exact in binary: 0.29 * 100 gives 28.999999999999996. Hence
  // the tolerance, where whole() can compare exactly.
  const auto cents = [](double v) { return std::abs(v * 100 - std::round(v * 100)) < 1e-6; };
  struct Case {
    const char* name;
    Def def;
    const char* status;
    Pred each;
    Pred settled;
  };
  // Where the walk is free, a step keeps three quarters of the distance to the target and adds
  // noise and rounding, so the distance levels off below four times their sum. For 1.23 that is 4
  // * (0.01845 + 0.005) = 0.094, inside the 0.1 allowed. For sp -8 it is 4 * (0.12 + 0.05) = 0.68,
  // inside -9 to -7. In the driven cases A is 2.5 % of the span of 100, so 0.2A is 0.5 and the
  // walk rests at 99.5 or 0.5; the pull past the limit is far stronger than the noise.
  const Case cases[] = {
      {"integral 50 within 0..100 stays whole and inside",
       {.id = "p", .value = 50, .lo = 0, .hi = 100},
       "run",
       [&](double v) { return whole(v) && v >= 0 && v <= 100; },
       any},
      {"driven above hi stops at hi - 0.2A",
       {.id = "p", .value = 50.5, .sp = 200, .lo = 0, .hi = 100},
       "run",
       [](double v) { return v <= 99.5; },
       [](double v) { return v == 99.5; }},
      {"driven below lo stops at lo + 0.2A",
       {.id = "p", .value = 50.5, .sp = -100, .lo = 0, .hi = 100},
       "run",
       [](double v) { return v >= 0.5; },
       [](double v) { return v == 0.5; }},
      {"crossed band: the upper bound wins",
       {.id = "p", .value = 1.001, .lo = 1, .hi = 1.002},
       "run",
       [](double v) { return v == 1.0; },
       any},
      {"1.23 keeps two decimals and stays near its value",
       {.id = "p", .value = 1.23},
       "run",
       [&](double v) { return cents(v) && std::abs(v - 1.23) < 0.1; },
       any},
      {"negative definition is not clipped at 0",
       {.id = "p", .value = -5},
       "run",
       [](double v) { return v < 0; },
       any},
      {"lo below 0 lets a positive definition go negative",
       {.id = "p", .value = 5, .sp = -8, .lo = -10},
       "run",
       [](double v) { return v >= -10 + 0.2 * 0.12; },
       [](double v) { return v < -7 && v > -9; }},
      {"without lo a positive definition is clipped at 0",
       {.id = "p", .value = 5, .sp = -8},
       "run",
       [](double v) { return v >= 0; },
       [](double v) { return v == 0; }},
      {"zero under a running unit walks at or above 0",
       {.id = "p", .value = 0},
       "run",
       [&](double v) { return cents(v) && v >= 0 && v < 0.3; },
       any},
      {"definition outside its limits gets no band",
       {.id = "p", .value = 3, .lo = 5},
       "run",
       [](double v) { return v < 5; },
       any},
      {"definition outside its limits is still clipped at 0",
       {.id = "p", .value = 3, .sp = -10, .lo = 5},
       "run",
       [](double v) { return v >= 0; },
       [](double v) { return v == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Screen s = screen_of("walk", {unit("u", c.status, {c.def})});
    ScreenSimState state = create(s);
    for (int i = 1; i <= 200; ++i) {
      state.step(s, clock);
      const double v = number(state, "p");
      ASSERT_TRUE(c.each(v)) << "tick " << i << " value " << v;
      // The first 99 ticks leave time for the start to fade: a distance of 13, as from 5 to -8,
      // shrinks by a quarter per step and is far below the rounding by then.
      if (i >= 100) {
        ASSERT_TRUE(c.settled(v)) << "tick " << i << " value " << v;
      }
    }
    EXPECT_EQ(trend_values(state, "p").back(), number(state, "p"));
    // 16 back-filled and 200 stepped samples make 216, of which the newest 32 stay. The clock
    // never moves in this test, so samples with the same label must still count separately.
    EXPECT_EQ(state.trends().at("p").size(), 32u);
  }
}

// The decimals a value keeps are chosen by its definition, at the bounds of
// each rule: every value has at most that many, and some need all of them.
TEST_F(ScreenSimTest, RoundingFollowsTheDefinitionAtTheBoundsOfEachRule) {
  // Divides by the step and measures how far the quotient is from a whole number, with room for
  // fractions such as 0.1 that binary cannot hold exactly.
  const auto multiple = [](double v, double step) {
    return std::abs(v / step - std::round(v / step)) < 1e-6;
  };
  struct Case {
    const char* name;
    double value;
    int decimals;
  };
  const Case cases[] = {
      {"exactly 10, integral: whole", 10, 0},
      {"exactly -10, integral: whole", -10, 0},
      {"9, integral but below 10: one decimal", 9, 1},
      {"10.5, not integral: one decimal", 10.5, 1},
      {"exactly 2: one decimal", 2, 1},
      {"exactly -2: one decimal", -2, 1},
      {"1.99, below 2: two decimals", 1.99, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A band wide enough for the walk to need every decimal it may keep.
    const Screen s = screen_of(
        "round", {unit("u", "run", {{.id = "p", .value = c.value, .lo = c.value - 40,
                                      .hi = c.value + 40}})});
    ScreenSimState state = create(s);
    const double step = std::pow(10.0, -c.decimals);
    bool finest_used = false;
    for (int i = 1; i <= 200; ++i) {
      state.step(s, clock);
      const double v = number(state, "p");
      ASSERT_TRUE(multiple(v, step)) << "tick " << i << " value " << v;
      // Whole numbers are also multiples of 0.1, so rounding too coarsely would pass the check
      // above. At least one value must need its last decimal: with one decimal, 9.3 is a multiple
      // of 0.1 but not of 1.
      finest_used = finest_used || !multiple(v, step * 10);
    }
    EXPECT_TRUE(finest_used);
  }
}

// Each step moves a quarter of the way from the last value to the target and
// adds noise of at most the swing; over 200 ticks the noise comes near it.
TEST_F(ScreenSimTest, StepNoiseIsBoundedByTheSwingOfEachRule) {
  struct Case {
    const char* name;
    Def def;
    double swing;
    double half_step;  // the rounding of the definition
  };
  // The swings follow from the definitions: 2.5 % of 0.2 is 0.005 and is raised to 0.01, 1.5 % of
  // 80 is 1.2, and 1.5 % of 40.4 is 0.606. Where lo is above hi the span is not used, and 1.5 % of
  // sp 20 gives 0.3.
  const Case cases[] = {
      {"lo and hi: 2.5 % of the span", {.id = "p", .value = 50.5, .lo = 0, .hi = 100}, 2.5, 0.05},
      {"narrow span: at least 0.01", {.id = "p", .value = 1.101, .lo = 1, .hi = 1.2}, 0.01, 0.005},
      {"lo above hi falls through to sp",
       {.id = "p", .value = 30.5, .sp = 20, .lo = 50, .hi = 10},
       0.3,
       0.05},
      {"sp: 1.5 % of it", {.id = "p", .value = 50, .sp = 80}, 1.2, 0.5},
      {"sp 0 falls through to the value", {.id = "p", .value = 40.4, .sp = 0}, 0.606, 0.05},
      {"value: 1.5 % of it", {.id = "p", .value = 1.23}, 0.01845, 0.005},
      {"zero: 0.05", {.id = "p", .value = 0}, 0.05, 0.005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Screen s = screen_of("noise", {unit("u", "run", {c.def})});
    ScreenSimState state = create(s);
    const double x = c.def.value->as_number();
    // An sp of 0 still counts as the target, although the swing is then taken from the value: 40.4
    // walks down to 0 with a swing of 0.606.
    const double target = c.def.sp.value_or(x);
    double last = x;
    double widest = 0;
    for (int i = 0; i < 200; ++i) {
      state.step(s, clock);
      const double v = number(state, "p");
      // Starts from the last rounded reading, so rounding errors do not add up over the ticks and
      // half a rounding step is enough allowance below.
      const double expected = last + (target - last) * 0.25;
      const double noise = std::abs(v - expected);
      widest = std::max(widest, noise);
      ASSERT_LE(noise, c.swing + c.half_step + 1e-9) << "tick " << i + 1;
      last = v;
    }
    // The limit above would also accept a swing that is too small. This asks for noise near the
    // full swing, less the rounding: for 2.5 at least 0.8 * 2.5 - 0.05 = 1.95.
    EXPECT_GE(widest, 0.8 * c.swing - c.half_step);
  }
}

TEST_F(ScreenSimTest, FlatPointsStayAtZeroWithoutDrawing) {
  for (const char* status : {"stop", "fault", "maint", "standby", "offline", "changeover"}) {
    SCOPED_TRACE(status);
    const Screen s = screen_of("flat", {unit("u", status, {{.id = "p", .value = 0}})});
    ScreenSimState state = create(s);
    const std::uint64_t seeded = quarn_collect::sim::sim_seed("flat");
    // The state still equals the bare seed, so the back-fill of a flat point drew nothing either.
    EXPECT_EQ(state.random_state(), seeded);
    steps(state, s, 10);
    EXPECT_EQ(state.random_state(), seeded);
    EXPECT_EQ(number(state, "p"), 0.0);
    // 16 back-filled and 10 stepped samples, still under the 32 a trend holds.
    EXPECT_EQ(trend_values(state, "p"), std::vector<double>(26, 0.0));
  }
  // Not flat: a value off zero, and zero under a status word of another case.
  for (const auto& [value, status] :
       std::vector<std::pair<double, std::string>>{{0.5, "stop"}, {0, "Stop"}, {0, ""}}) {
    const Screen s = screen_of("flat", {unit("u", status, {{.id = "p", .value = value}})});
    ScreenSimState state = create(s);
    steps(state, s, 1);
    // 16 draws for the back-fill and one for the step, which shows that the point is treated as
    // walking even where its value is 0.
    EXPECT_EQ(state.random_state(), advanced(quarn_collect::sim::sim_seed("flat"), 17))
        << value << " " << status;
  }
}

TEST_F(ScreenSimTest, CountersCountEveryFourthTickOfARunningUnit) {
  struct Case {
    double value;
    const char* status;
    std::vector<double> readings;  // steps 1 to 8
  };
  // The count goes up on ticks 4 and 8. 7.6 is rounded to 8 by the first step, before any
  // counting, and then goes on to 9 and 10.
  const Case cases[] = {
      {7, "run", {7, 7, 7, 8, 8, 8, 8, 9}},
      {7, "stop", {7, 7, 7, 7, 7, 7, 7, 7}},
      {7, "idle", {7, 7, 7, 7, 7, 7, 7, 7}},  // only "run" counts
      {7.6, "run", {8, 8, 8, 9, 9, 9, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.status);
    const Screen s =
        screen_of("count", {unit("u", c.status, {{.id = "n", .value = c.value, .kind = "count"}})});
    ScreenSimState state = create(s);
    const std::uint64_t after_fill = state.random_state();
    // The back-fill of a counter uses its 16 draws although the samples are flat, so a counter
    // still shifts the random numbers of the points after it.
    EXPECT_EQ(after_fill, advanced(quarn_collect::sim::sim_seed("count"), 16));
    std::vector<double> got;
    for (int i = 0; i < 8; ++i) {
      steps(state, s, 1);
      got.push_back(number(state, "n"));
    }
    EXPECT_EQ(got, c.readings);
    EXPECT_EQ(state.random_state(), after_fill);
    // Steps add no sample for a counter. The trend keeps its 16 back-filled entries at the
    // definition as given, so 7.6 stays unrounded here while the reading is already 8 or more.
    EXPECT_EQ(trend_values(state, "n"), std::vector<double>(16, c.value));
  }
}

TEST_F(ScreenSimTest, NonNumericValuesFollowTheirDefinitionWithoutTrend) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Screen s = screen_of("misc", {unit("u", "run",
                                     {{.id = "text", .value = PointValue("正常")},
                                      {.id = "flag", .value = PointValue(true)},
                                      {.id = "null", .value = PointValue(nullptr)},
                                      {.id = "none"},
                                      {.id = "nan", .value = nan},
                                      {.id = "inf", .value = inf}})});
  ScreenSimState state = create(s);
  steps(state, s, 3);
  EXPECT_EQ(state.values().at("text"), PointValue("正常"));
  EXPECT_EQ(state.values().at("flag"), PointValue(true));
  EXPECT_EQ(state.values().at("null"), PointValue(nullptr));
  EXPECT_FALSE(state.values().at("none").has_value());
  // NaN is unequal to itself, so this one needs isnan where the others compare directly.
  EXPECT_TRUE(std::isnan(state.values().at("nan")->as_number()));
  EXPECT_EQ(state.values().at("inf"), PointValue(inf));
  for (const char* id : {"text", "flag", "null", "none", "nan", "inf"}) {
    // The ring must exist, since at() would throw otherwise, but it holds no samples. NaN and
    // infinity count as non-numeric here.
    EXPECT_TRUE(state.trends().at(id).empty()) << id;
  }
  EXPECT_EQ(state.random_state(), quarn_collect::sim::sim_seed("misc"));

  // Indexes 0, 1 and 3 are text, flag and none. A changed definition must show after the next
  // step, also where there was no value before.
  s.units[0].points[0].value = PointValue("检修");
  s.units[0].points[1].value = PointValue(false);
  s.units[0].points[3].value = PointValue("新值");
  steps(state, s, 1);
  EXPECT_EQ(state.values().at("text"), PointValue("检修"));
  EXPECT_EQ(state.values().at("flag"), PointValue(false));
  EXPECT_EQ(state.values().at("none"), PointValue("新值"));
}

TEST_F(ScreenSimTest, TrendsAreBackFilledFiveSecondsApartAndHoldAtMost32) {
  Screen s = screen_of("ring", {unit("u", "run", {{.id = "a", .value = 20.5}})});
  ScreenSimState state = create(s);
  // 16 samples 5 seconds apart reach back 80 seconds from 08:00:00, and the last lies 5 seconds
  // before it, leaving 08:00:00 itself without a sample.
  const std::vector<std::string> filled = {"07:58:40", "07:58:45", "07:58:50", "07:58:55",
                                           "07:59:00", "07:59:05", "07:59:10", "07:59:15",
                                           "07:59:20", "07:59:25", "07:59:30", "07:59:35",
                                           "07:59:40", "07:59:45", "07:59:50", "07:59:55"};
  EXPECT_EQ(trend_labels(state, "a"), filled);

  steps(state, s, 3);  // 08:00:05 .. 08:00:15
  EXPECT_EQ(trend_labels(state, "a").size(), 19u);
  EXPECT_EQ(trend_labels(state, "a").back(), "08:00:15");

  // A point added to the running screen starts from its definition.
  s.units[0].points.push_back(sim_point({.id = "b", .value = 3.3}));
  s.units[0].points.push_back(sim_point({.id = "t", .value = PointValue("开")}));
  clock.advance(5s);
  // Syncing alone takes in the new points without a tick: b gets one sample at the clock's time,
  // not a back-fill of 16, and a gets none.
  state.sync_screen(s, clock);
  EXPECT_EQ(number(state, "b"), 3.3);
  // Stops the test here if the ring is empty, because the next line reads its first entry.
  ASSERT_EQ(state.trends().at("b").size(), 1u);
  EXPECT_EQ(state.trends().at("b")[0], (quarn_collect::realtime::TrendPoint{"08:00:20", 3.3}));
  EXPECT_TRUE(state.trends().at("t").empty());
  EXPECT_EQ(trend_labels(state, "a").size(), 19u);  // known points are not reset
  EXPECT_EQ(state.tick(), 3u);

  // Runs from 08:00:20 to 08:03:40. The 32 samples kept span 31 gaps of 5 seconds, or 2:35, which
  // puts the oldest at 08:01:05. b has 1 + 40 samples and is cut to 32 as well.
  steps(state, s, 40);
  EXPECT_EQ(state.trends().at("a").size(), 32u);
  EXPECT_EQ(trend_labels(state, "a").front(), "08:01:05");  // 16 + 43 samples, newest 32 kept
  EXPECT_EQ(trend_labels(state, "a").back(), "08:03:40");
  EXPECT_EQ(state.trends().at("b").size(), 32u);

  // Points that leave the screen keep their last entries.
  const double last_b = number(state, "b");
  // Removes t first and then b, leaving a as the one point still on the screen.
  s.units[0].points.pop_back();
  s.units[0].points.pop_back();
  steps(state, s, 2);
  EXPECT_EQ(number(state, "b"), last_b);
  EXPECT_EQ(state.trends().at("b").size(), 32u);
  EXPECT_EQ(state.values().at("t"), PointValue("开"));
}

TEST_F(ScreenSimTest, PointsSharingAnIdShareOneEntry) {
  // The later definition wins at creation; each occurrence steps the one
  // entry, first towards 10.5 by a quarter, then back towards 90.5.
  const Screen s = screen_of("dup", {unit("u1", "run", {{.id = "p", .value = 10.5}}),
                                     unit("u2", "run", {{.id = "p", .value = 90.5, .sp = 90.5}})});
  ScreenSimState state = create(s);
  EXPECT_EQ(number(state, "p"), 90.5);
  // Both occurrences are back-filled, which costs 32 draws, yet the shared trend holds 16 samples
  // and not 32. Each step then adds one sample per occurrence, hence 18 below.
  EXPECT_EQ(state.trends().at("p").size(), 16u);
  EXPECT_EQ(state.random_state(), advanced(quarn_collect::sim::sim_seed("dup"), 32));
  steps(state, s, 1);
  EXPECT_EQ(state.trends().at("p").size(), 18u);
  EXPECT_EQ(state.random_state(), advanced(quarn_collect::sim::sim_seed("dup"), 34));
  // Without noise, 90.5 goes to 70.5 and then back up to 75.5. The first step can be off by 0.1575
  // + 0.05, of which three quarters remain, and the second by 1.3575 + 0.05. Together that is
  // about 1.56, within the 1.8 allowed.
  EXPECT_NEAR(number(state, "p"), 75.5, 1.8);
}

// What a builder keys on the visit: the same name while the ids stay at
// their places, a new one for any edit of them and for a copy.
TEST_F(ScreenSimTest, VisitIsRenamedExactlyWhenItsIdsMove) {
  struct Case {
    const char* label;
    std::function<void(Screen&)> edit;
    bool renamed;
  };
  const Case cases[] = {
      {"unchanged", [](Screen&) {}, false},
      {"a value edited", [](Screen& s) { s.units[0].points[0].value = 7.0; }, false},
      {"two points swapped",
       [](Screen& s) { std::swap(s.units[0].points[0], s.units[0].points[1]); }, true},
      {"a point renamed", [](Screen& s) { s.units[1].points[0].id = "z"; }, true},
      {"a point added", [](Screen& s) { s.units[1].points.push_back(sim_point({.id = "d"})); },
       true},
      {"the last point removed", [](Screen& s) { s.units[1].points.pop_back(); }, true},
      {"a point's id given to another", [](Screen& s) { s.units[1].points[0].id = "a"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Screen s = screen_of("v", {unit("u1", "run", {{.id = "a", .value = 1.0}, {.id = "b"}}),
                               unit("u2", "run", {{.id = "c", .value = 2.0}})});
    ScreenSimState state = create(s);
    state.step(s, clock);
    const std::uint64_t first = state.visit();
    EXPECT_NE(first, 0u);
    // A second step without an edit must keep the name, so that a change seen after the edit can
    // come from the edit alone.
    state.step(s, clock);
    EXPECT_EQ(state.visit(), first);
    c.edit(s);
    state.step(s, clock);
    // Compares two booleans, so a needless new name fails just as a missing one does.
    EXPECT_EQ(state.visit() != first, c.renamed);
  }
  Screen s = screen_of("v", {unit("u1", "run", {{.id = "a", .value = 1.0}})});
  ScreenSimState state = create(s);
  state.step(s, clock);
  ScreenSimState copy = state;
  copy.step(s, clock);
  EXPECT_NE(copy.visit(), state.visit());
  // Gives the target of the move a visit of its own first, so the checks below can tell that the
  // moved state keeps neither that name nor the one of the original it was copied from.
  ScreenSimState moved = create(screen_of("w", {}));
  moved.step(screen_of("w", {}), clock);
  const std::uint64_t empty = moved.visit();
  moved = std::move(copy);
  moved.step(s, clock);
  EXPECT_NE(moved.visit(), empty);
  EXPECT_NE(moved.visit(), state.visit());
}

// A state stepped with the definition it last synced skips the sync; any
// other step syncs. Stepped with or without definitions, the same screens
// give the same values, trends and visits, also where a step without one
// came between, so the next step with a known definition must sync again.
TEST_F(ScreenSimTest, StepsWithTheirDefinitionMatchStepsWithout) {
  using Document = std::shared_ptr<const Screen>;
  const Document a = std::make_shared<const Screen>(
      screen_of("d", {unit("u1", "run", {{.id = "x", .value = 5.0, .lo = 0.0, .hi = 10.0},
                                         {.id = "n", .value = 3.0, .kind = "count"}})}));
  Screen more = *a;
  // Inserting at the front moves x and n one place on, so going from one definition to the other
  // changes the places of known ids as well as the set of ids.
  more.units[0].points.insert(more.units[0].points.begin(),
                              sim_point({.id = "w", .value = 40.0, .sp = 50.0}));
  const Document b = std::make_shared<const Screen>(more);
  struct Step {
    Document screen;
    bool with_document;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    bool copy_before_last;
  };
  const Case cases[] = {
      {"the same definition again", {{a, true}, {a, true}, {a, true}}, false},
      {"another definition with a point more", {{a, true}, {b, true}, {b, true}, {a, true}}, false},
      {"a step without its definition between",
       {{a, true}, {b, false}, {a, true}, {a, true}}, false},
      {"an edited screen without one, then the old definition",
       {{a, true}, {a, true}, {b, false}, {b, false}, {a, true}}, false},
      {"a copy steps again with the definition", {{a, true}, {a, true}, {a, true}}, true},
  };
  const auto expect_same = [](const ScreenSimState& got, const ScreenSimState& want) {
    EXPECT_EQ(got.values(), want.values());
    // A failed ASSERT leaves just this lambda, not the test. It keeps the loop from looking up ids
    // in maps of different size.
    ASSERT_EQ(got.trends().size(), want.trends().size());
    for (const auto& [id, ring] : want.trends()) EXPECT_EQ(got.trends().at(id).to_list(), ring.to_list()) << id;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // got is stepped with definitions where the case says so; want never is, and serves as the
    // reference for what a sync on every step gives.
    ScreenSimState got = create(*a);
    ScreenSimState want = create(*a);
    std::uint64_t got_visit = 0;
    std::uint64_t want_visit = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      if (c.copy_before_last && i + 1 == c.steps.size()) {
        // Both states are replaced by copies, because a copy gets a new visit and the comparison
        // of renames below would otherwise differ.
        got = ScreenSimState(got);
        want = ScreenSimState(want);
      }
      clock.advance(5s);
      got.step(*s.screen, clock, s.with_document ? s.screen : nullptr);
      want.step(*s.screen, clock);
      expect_same(got, want);
      // Compares whether this step renamed the visit, not the names themselves, which belong to
      // two separate states.
      EXPECT_EQ(got.visit() != got_visit, want.visit() != want_visit);
      got_visit = got.visit();
      want_visit = want.visit();
    }
  }
}

// The array a builder walks each tick names exactly the rings of the map, in
// its order: after rings are added, and in a copy, a move and a moved-from
// state that starts over.
TEST_F(ScreenSimTest, RingsByIdAreTheRingsOfTheStateInIdOrder) {
  const auto expect_same = [](ScreenSimState& state, const char* label) {
    SCOPED_TRACE(label);
    std::vector<std::pair<std::string, const quarn_collect::realtime::TrendRing*>> want;
    // Pairs each id with the address of its ring, so an array that still points into another
    // state's rings fails even when the samples are equal.
    for (const auto& [id, ring] : state.trends()) want.emplace_back(id, &ring);
    std::vector<std::pair<std::string, const quarn_collect::realtime::TrendRing*>> got;
    for (const auto& r : state.rings_by_id()) got.emplace_back(*r.id, r.ring);
    EXPECT_EQ(got, want);
  };
  // Ids are ordered as text, so p10 comes before p9. p9 has no value but still owns an empty ring
  // and must be listed.
  Screen s = screen_of("r", {unit("u1", "run", {{.id = "p10", .value = 1.0}, {.id = "p9"}})});
  ScreenSimState state = create(s);
  expect_same(state, "created");
  s.units[0].points.push_back(sim_point({.id = "a", .value = 2.0}));
  state.step(s, clock);
  expect_same(state, "a point added");

  // The array of the original has been read by now, so the copy must list its own rings and not
  // repeat pointers to those of the original.
  ScreenSimState copy = state;
  expect_same(copy, "a copy");
  ScreenSimState moved = std::move(copy);
  expect_same(moved, "a move");
  // The moved-from state meets a screen with one point more than it knew, so its array has to be
  // built anew from this screen.
  s.units[0].points.push_back(sim_point({.id = "b", .value = 3.0}));
  copy.step(s, clock);  // NOLINT: a moved-from state starts over
  expect_same(copy, "the moved-from state stepped");
  ScreenSimState assigned = create(screen_of("w", {}));
  expect_same(assigned, "empty");
  assigned = std::move(moved);
  expect_same(assigned, "move-assigned");
  moved.step(s, clock);  // NOLINT
  expect_same(moved, "the move-assigned-from state stepped");
}

}  // namespace
