/*
 * Pins down when a live value raises a limit alarm, how the alarm is worded, and when a point gets
 * a deviation from its set point. The alarm cases pass a point together with its owner to
 * limit_text, either built by entry or handed over by a screen's visit_points. The deviation cases
 * give point_delta a value, a quality and a set point directly. The tests share no state, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "collect/realtime/limit_text.hpp"
#include "collect/realtime/point_delta.hpp"
#include "collect/sim/stopped_status.hpp"
#include "core/screen/screen.hpp"

namespace {

using namespace quarn_collect::realtime;
using quarn_core::screen::PointDef;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::PointWithOwner;

// Label, unit and owner are fixed so that the expected texts can be written out in full; only the
// limits and the owner's status vary. The default status "run" is one whose points are checked.
PointWithOwner entry(std::optional<double> lo, std::optional<double> hi,
                     std::string owner_status = "run") {
  PointDef p;
  p.id = "pt";
  p.label = "出口温度";
  p.unit = "℃";
  p.lo = lo;
  p.hi = hi;
  return {.point = p, .owner_id = "U1", .owner_name = "1号炉", .owner_status = owner_status};
}

TEST(LimitTextTest, ComparesStrictlyAndWritesShortestNumbers) {
  struct Case {
    std::optional<double> lo, hi;
    double value;
    const char* level;  // nullptr: no alarm
    const char* text;
  };
  // A value equal to a limit raises nothing: 80 against 80 and -2 against -2 both stay silent.
  // Numbers are written with the fewest digits that read back as the same double, so 120.0 becomes
  // 120, while 0.30000000000000004 keeps all its digits and does lie above 0.3.
  const Case cases[] = {
      {std::nullopt, 80, 80, nullptr, ""},
      {std::nullopt, 80, 80.5, "high", "1号炉出口温度偏高（当前 80.5℃，上限 80）"},
      {std::nullopt, 80.0, 120.0, "high", "1号炉出口温度偏高（当前 120℃，上限 80）"},
      {0.5, std::nullopt, 0.35, "low", "1号炉出口温度偏低（当前 0.35℃，下限 0.5）"},
      {-2, 10, -4.5, "low", "1号炉出口温度偏低（当前 -4.5℃，下限 -2）"},
      {-2, 10, -2, nullptr, ""},
      {-2, 10, 3, nullptr, ""},
      {std::nullopt, std::nullopt, 1e9, nullptr, ""},
      {0.1, 0.3, 0.30000000000000004, "high",
       "1号炉出口温度偏高（当前 0.30000000000000004℃，上限 0.3）"},
      // Upper limit below the lower one: above the upper wins.
      {50, 10, 20, "high", "1号炉出口温度偏高（当前 20℃，上限 10）"},
      {50, 10, 5, "low", "1号炉出口温度偏低（当前 5℃，下限 50）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto alarm = limit_text(entry(c.lo, c.hi), PointValue(c.value));
    if (c.level == nullptr) {
      EXPECT_FALSE(alarm.has_value());
      continue;
    }
    ASSERT_TRUE(alarm.has_value());
    const bool high = std::string(c.level) == "high";
    // Only the chosen side of the conditional is dereferenced, so a row needs just the limit that
    // its level names.
    EXPECT_EQ(*alarm, (LiveAlarm{.point_id = "pt",
                                 .owner_id = "U1",
                                 .owner_name = "1号炉",
                                 .label = "出口温度",
                                 .value = c.value,
                                 .unit = "℃",
                                 .limit = high ? *c.hi : *c.lo,
                                 .level = c.level,
                                 .text = c.text}));
  }
}

TEST(LimitTextTest, NoAlarmWithoutAFiniteNumber) {
  // The text "999" and both infinities would cross the limits 0 and 10 if they were compared, so
  // they must be turned away by kind before the comparison.
  const std::optional<PointValue> values[] = {
      std::nullopt,
      PointValue(),
      PointValue(true),
      PointValue("999"),
      PointValue(std::numeric_limits<double>::quiet_NaN()),
      PointValue(std::numeric_limits<double>::infinity()),
      PointValue(-std::numeric_limits<double>::infinity()),
  };
  for (const auto& v : values) EXPECT_FALSE(limit_text(entry(0, 10), v).has_value());
}

TEST(LimitTextTest, StoppedOwnersAreNotChecked) {
  struct Case {
    const char* status;
    bool checked;
  };
  // The status is matched exactly: another case, a trailing blank or a longer word such as
  // "stopped" leaves the owner checked, and so does an empty status.
  const Case cases[] = {
      {"stop", false},    {"fault", false},      {"maint", false},  {"standby", false},
      {"offline", false}, {"changeover", false}, {"run", true},     {"", true},
      {"Stop", true},     {"maint ", true},      {"stopped", true}, {"idle", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(quarn_collect::sim::is_stopped_status(c.status), !c.checked);
    // 11 is above the upper limit of 10, so a missing alarm can only come from the owner's status.
    EXPECT_EQ(limit_text(entry(0, 10, c.status), PointValue(11.0)).has_value(), c.checked);
  }
}

TEST(LimitTextTest, LinkPointsAreCheckedUnderTheirOwnerName) {
  quarn_core::screen::Screen screen;
  auto& unit = screen.units.emplace_back();
  unit.id = "U1";
  unit.name = "泵";
  unit.status = "maint";
  auto& up = unit.points.emplace_back();
  up.id = "u";
  up.hi = 1;
  auto& link = screen.links.emplace_back();
  link.from = "U1";
  link.to = "U2";
  auto& lp = link.points.emplace_back();
  lp.id = "flow";
  lp.label = "流量";
  lp.hi = 1;

  // Unit points are visited before link points, so index 0 is the pump's point. Its value 2 is
  // above its limit 1, yet it stays silent because the unit is in "maint".
  std::vector<std::optional<LiveAlarm>> alarms;
  screen.visit_points([&](const quarn_core::screen::PointWithOwnerRef& e) {
    alarms.push_back(limit_text(e, PointValue(2.0)));
  });
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_FALSE(alarms[0].has_value());
  ASSERT_TRUE(alarms[1].has_value());
  // The link is given no id or name here: it appears as "link_0", named by its two ends. The point
  // has no unit, so the numbers stand bare.
  EXPECT_EQ(alarms[1]->owner_id, "link_0");
  EXPECT_EQ(alarms[1]->text, "U1→U2流量偏高（当前 2，上限 1）");
}

TEST(PointDeltaTest, OnlyForAGoodFiniteNumberWithASetPoint) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<PointValue> value;
    PointQuality quality;
    std::optional<double> sp;
    std::optional<double> delta;
  };
  // The delta is value minus set point, rounded to three decimals. 10.0625 and 9.9375 are exact in
  // binary, so their differences of 0.0625 and -0.0625 are true ties and show the direction of
  // rounding; 0.0001 rounds to 0.
  const Case cases[] = {
      {PointValue(12.5), PointQuality::good, 10.0, 2.5},
      {PointValue(10.0625), PointQuality::good, 10.0, 0.063},  // halves away from zero
      {PointValue(9.9375), PointQuality::good, 10.0, -0.063},
      {PointValue(1.0001), PointQuality::good, 1.0, 0.0},
      {PointValue(3.0), PointQuality::good, 3.0, 0.0},
      {PointValue(12.5), PointQuality::uncertain, 10.0, std::nullopt},
      {PointValue(12.5), PointQuality::good, std::nullopt, std::nullopt},
      {PointValue("12.5"), PointQuality::good, 10.0, std::nullopt},
      {PointValue(true), PointQuality::good, 10.0, std::nullopt},
      {PointValue(inf), PointQuality::good, 10.0, std::nullopt},
      {std::nullopt, PointQuality::good, 10.0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(point_delta(c.value, c.quality, c.sp), c.delta)
        << (c.value && c.value->is_number() ? c.value->as_number() : -1.0);
  }
}

}  // namespace
