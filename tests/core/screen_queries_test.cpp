#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/value.hpp"
#include "core/record/record.hpp"
#include "core/screen/screen.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_core::screen::Link;
using quarn_core::screen::PointDef;
using quarn_core::screen::PointValue;
using quarn_core::screen::PointWithOwner;
using quarn_core::screen::PointWithOwnerRef;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;

PointDef point(std::string id) {
  PointDef p;
  p.id = std::move(id);
  p.label = "测点 " + p.id;
  return p;
}

Unit unit(std::string id, std::string name, std::string status, std::vector<PointDef> points) {
  Unit u;
  u.id = std::move(id);
  u.name = std::move(name);
  u.status = std::move(status);
  u.points = std::move(points);
  return u;
}

Link link(std::string from, std::string to, std::string label, std::vector<PointDef> points) {
  Link l;
  l.from = std::move(from);
  l.to = std::move(to);
  l.label = std::move(label);
  l.points = std::move(points);
  return l;
}

// Two units, the first with two points (its stored status "stop"), the second
// with none; two links, the first without points, the second with one point,
// no label, from P-101 to T-1.
Screen two_units_two_links() {
  Screen s;
  s.id = "s1";
  PointDef a = point("a");
  a.kept_keys.insert_or_assign("decimals", json::Value(2));  // copied along
  a.value = 3.5;
  s.units = {unit("P-101", "进料泵", "stop", {a, point("b")}), unit("T-1", "储罐", "run", {})};
  s.links = {link("P-101", "T-1", "主管线", {}), link("P-101", "T-1", "", {point("c")})};
  return s;
}

std::vector<PointWithOwner> visited(const Screen& s) {
  std::vector<PointWithOwner> out;
  s.visit_points([&out](const PointWithOwnerRef& e) { out.push_back(e.to_owned()); });
  return out;
}

TEST(ScreenPoints, UnitPointsThenLinkPointsWithTheirOwners) {
  const Screen s = two_units_two_links();
  const std::vector<PointWithOwner> want = {
      {s.units[0].points[0], "P-101", "进料泵", "stop"},
      {s.units[0].points[1], "P-101", "进料泵", "stop"},
      {s.links[1].points[0], "link_1", "P-101→T-1", "run"},
  };
  EXPECT_EQ(s.collect_all_points(), want);
  EXPECT_EQ(visited(s), want);
  EXPECT_EQ(s.collect_all_points()[0].point.kept_keys.size(), 1u);
}

TEST(ScreenPoints, LinkOwnerNamesAndPositions) {
  Screen s;
  // Links 0..9 carry no points but still count for the position.
  for (int i = 0; i < 10; ++i) s.links.push_back(link("A", "B", "", {}));
  s.links.push_back(link("A", "B", "   ", {point("blank-label")}));  // blanks are a label
  s.links.push_back(link("A", "B", "回水", {point("labelled")}));
  s.links.push_back(link("@in", "B", "", {point("joined")}));
  s.units.push_back(unit("u", "单元", "fault", {point("last-unit")}));  // units always first

  std::vector<std::string> seen;
  for (const auto& e : s.collect_all_points())
    seen.push_back(e.point.id + "|" + e.owner_id + "|" + e.owner_name + "|" + e.owner_status);
  const std::vector<std::string> want = {
      "last-unit|u|单元|fault",
      "blank-label|link_10|   |run",
      "labelled|link_11|回水|run",
      "joined|link_12|@in→B|run",
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(visited(s), s.collect_all_points());
}

TEST(ScreenSummary, CountsAndWrittenForm) {
  Screen empty;
  empty.id = "blank";
  empty.title = "空画面";
  empty.archetype = "not-in-catalogue";
  EXPECT_EQ(record::to_compact(empty.summary()),
            R"({"id":"blank","title":"空画面","subtitle":"","archetype":"not-in-catalogue",)"
            R"("unit_count":0,"point_count":0,"theme":"dark"})");

  // One unit with three points and one link with two: link points count too.
  Screen s;
  s.id = "line-2";
  s.title = "二号线";
  s.subtitle = "灌装";
  s.archetype = "process";
  s.canvas.theme = "light";
  s.units = {unit("u", "U", "run", {point("p1"), point("p2"), point("p3")})};
  s.links = {link("u", "v", "", {point("l1"), point("l2")})};
  EXPECT_EQ(record::to_compact(s.summary()),
            R"({"id":"line-2","title":"二号线","subtitle":"灌装","archetype":"process",)"
            R"("unit_count":1,"point_count":5,"theme":"light"})");
  EXPECT_EQ(s.summary().point_count, s.collect_all_points().size());
  EXPECT_EQ(two_units_two_links().summary().point_count, 3u);
}

std::string shown(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

TEST(UnitStatus, FromValue) {
  using Map = std::map<std::string, std::string>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Map one_zero = {{"1", "run"}, {"0", "stop"}};
  struct Row {
    Map map;
    PointValue value;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      // Without a map: booleans and numbers run or stop.
      {{}, true, "run"},
      {{}, false, "stop"},
      {{}, 0, "stop"},
      {{}, -0.0, "stop"},
      {{}, 0.5, "run"},
      {{}, -3, "run"},
      {{}, 1e300, "run"},
      {{}, nan, std::nullopt},
      {{}, inf, std::nullopt},
      {{}, -inf, std::nullopt},
      {{}, nullptr, std::nullopt},
      // ... texts must name a status word, trimmed and A-Z lowered.
      {{}, " Standby\t", "standby"},
      {{}, "STOP", "stop"},
      {{}, "\u3000Fault\u00a0", "fault"},
      {{}, "run", "run"},
      {{}, "Maint", "maint"},
      {{}, "OFFLINE", "offline"},
      {{}, "changeOver", "changeover"},
      {{}, "stopped", std::nullopt},
      {{}, "运行", std::nullopt},
      {{}, "   ", std::nullopt},
      {{}, "", std::nullopt},
      {{}, "closed", std::nullopt},
      {{}, "1", std::nullopt},
      {{}, "r un", std::nullopt},
      // With a map the word is the map's; no run/stop or status-word rule.
      {one_zero, 1, "run"},
      {one_zero, 0, "stop"},
      {one_zero, -0.0, "stop"},
      {one_zero, 1.5, std::nullopt},
      {one_zero, 2, std::nullopt},
      {one_zero, false, "stop"},  // through its second key "0"
      {one_zero, true, "run"},
      {one_zero, "1 ", "run"},
      {one_zero, "stop", std::nullopt},
      {one_zero, nan, std::nullopt},
      {one_zero, nullptr, std::nullopt},
      // The first key form is tried against every entry before the second.
      {{{"true", "fault"}, {"1", "run"}}, true, "fault"},
      {{{"false", "maint"}, {"0", "stop"}}, false, "maint"},
      // Map keys and words are trimmed; the first match in byte order wins.
      {{{" 3 ", " maint "}}, 3, "maint"},
      {{{"1", "run"}, {" 1", "fault"}}, 1, "fault"},
      {{{"1", "   "}}, 1, ""},
      {{{"  ", "stop"}}, "\t", "stop"},  // a blank text is the empty key
      // Texts keep their case against a map.
      {{{"Fault", "fault"}}, "fault", std::nullopt},
      {{{"Fault", "fault"}}, " Fault", "fault"},
      {{{"TRUE", "run"}}, true, std::nullopt},
      // Number key forms.
      {{{"100000000000000000000", "fault"}}, 1e20, "fault"},
      {{{"1e+20", "fault"}}, 1e20, std::nullopt},
      {{{"0.1", "maint"}}, 0.1, "maint"},
      {{{"2.5", "maint"}}, 2.5, "maint"},
      {{{"-7", "fault"}}, -7, "fault"},
      {{{"1.0", "run"}}, 1, std::nullopt},
      {{{"999999999999999", "run"}}, 999999999999999.0, "run"},
      {{{"1000000000000000", "run"}}, 1e15, "run"},
      {{{"-123456789012345", "run"}}, -123456789012345.0, "run"},
      {{{"0.0000001", "run"}}, 1e-7, "run"},
      {{{"-2.5", "stop"}}, -2.5, "stop"},
  };
  for (const auto& r : rows) {
    Unit u;
    u.status_map = r.map;
    std::string map_text;
    for (const auto& [k, v] : r.map) map_text += "[" + k + "]=[" + v + "] ";
    EXPECT_EQ(shown(u.status_from_value(r.value)), shown(r.want))
        << "value " << json::to_compact(quarn_core::screen::to_json(r.value)) << " map "
        << map_text;
  }
}

}  // namespace
