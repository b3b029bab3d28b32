/*
 * Builds one deterministic in-memory screen, so that programs including this header measure the
 * same data from run to run. bench_screen fills zones, units, links, groups and panels in turn and
 * calls bench_point for the points of units and links. Cross-references are plain id strings made
 * from loop indices, so the counts depend on each other: the links and the 20 groups name units by
 * number, and those units must exist.
 */
#pragma once
// A generated screen of realistic shape for the screen benchmarks: 200 units of
// 10 points each and 150 links of 2 points each (2,300 points, about 1 MB of
// pretty text), with zones, groups, status maps, anchors and panels; the smoke
// run's has a fifth of the units and links.

#include <cstddef>
#include <string>

#include "core/screen/screen.hpp"
#include "support/smoke.hpp"

namespace screen_bench {

// Must stay at least 40, since the last group names unit-38 and unit-39, and above kLinks, since
// link l ends at unit l + 1.
inline const std::size_t kUnits = halvane_bench::sized<std::size_t>(200, 40);
inline constexpr std::size_t kPointsPerUnit = 10;
inline const std::size_t kLinks = halvane_bench::sized<std::size_t>(150, 30);
inline constexpr std::size_t kPointsPerLink = 2;

// The index picks the point's shape by i % 4, so a unit's ten points hold three limited numbers,
// three counts, two switches and two texts, while a link's two points are one limited number and
// one count.
inline quarn_core::screen::PointDef bench_point(const std::string& owner, std::size_t i) {
  namespace qs = quarn_core::screen;
  qs::PointDef p;
  p.id = owner + "-p" + std::to_string(i);
  p.label = "工艺测点 " + owner + " / " + std::to_string(i);
  switch (i % 4) {
    case 0:
      // Stays between lo and hi for the indices used here: i = 8 gives 22.0.
      p.value = 20.0 + static_cast<double>(i) * 0.25;
      p.unit = "℃";
      p.sp = 25.0;
      p.lo = 5.0;
      p.hi = 80.0;
      break;
    case 1:
      p.value = static_cast<double>(i * 100);
      p.kind = "count";
      break;
    case 2:
      // Alternates within the case: i = 2 is true, i = 6 is false.
      p.value = i % 8 == 2;
      p.kind = "state";
      p.access = qs::PointAccess::read_write;
      break;
    default:
      p.value = "正常";
      break;
  }
  p.tag = owner + "_TAG_" + std::to_string(i);
  p.kept_keys.insert_or_assign("decimals", quarn_core::json::Value(2));
  p.kept_keys.insert_or_assign("source", quarn_core::json::Value("generated"));
  return p;
}

inline quarn_core::screen::Screen bench_screen() {
  namespace qs = quarn_core::screen;
  qs::Screen s;
  s.id = "bench";
  s.title = "生成画面";
  s.subtitle = "benchmark";
  s.archetype = "process";
  s.assumptions = {"generated"};
  for (std::size_t z = 0; z < 10; ++z) {
    qs::Zone& zone = s.zones.emplace_back();
    zone.id = "zone-" + std::to_string(z);
    zone.name = "区域 " + std::to_string(z);
  }
  for (std::size_t u = 0; u < kUnits; ++u) {
    qs::Unit unit;
    // Set before the tag and the points, which build their own ids from it.
    unit.id = "unit-" + std::to_string(u);
    unit.name = "设备 " + std::to_string(u);
    unit.kind = u % 3 == 0 ? "pump" : "tank";
    unit.code = "P-" + std::to_string(100 + u);
    // The modulus matches the ten zones above, so unit-37 lands in zone-7.
    unit.zone = "zone-" + std::to_string(u % 10);
    unit.order = static_cast<int>(u);
    unit.status_tag = unit.id + "_RUN";
    unit.status_map = {{"0", "stop"}, {"1", "run"}, {"2", "fault"}};
    unit.phase = "保温";
    unit.lane = "lane-" + std::to_string(u % 4);
    unit.image = "symbol:" + unit.kind + "-vertical";
    unit.anchor = quarn_core::record::Pair{static_cast<double>(u * 40), 120.5};
    unit.callout = quarn_core::record::Pair{static_cast<double>(u * 40) + 16.25, 96.0};
    unit.kept_keys.insert_or_assign("color", quarn_core::json::Value("#336699"));
    for (std::size_t p = 0; p < kPointsPerUnit; ++p) unit.points.push_back(bench_point(unit.id, p));
    s.units.push_back(std::move(unit));
  }
  for (std::size_t l = 0; l < kLinks; ++l) {
    qs::Link link;
    link.from = "unit-" + std::to_string(l);
    link.to = "unit-" + std::to_string(l + 1);
    link.medium = l % 2 ? "water" : "steam";
    link.label = "管线 " + std::to_string(l);
    for (std::size_t p = 0; p < kPointsPerLink; ++p)
      link.points.push_back(bench_point("link-" + std::to_string(l), p));
    s.links.push_back(std::move(link));
  }
  for (std::size_t g = 0; g < 20; ++g) {
    qs::Group& group = s.groups.emplace_back();
    group.id = "group-" + std::to_string(g);
    group.kind = "parallel";
    group.members = {"unit-" + std::to_string(2 * g), "unit-" + std::to_string(2 * g + 1)};
  }
  // Both panels refer to ids that bench_point makes for the first two units.
  s.panels.kpis.push_back({.label = "产量", .ref = "unit-0-p1", .value = {}, .unit = "t"});
  s.panels.trend = qs::TrendConfig{.title = "趋势", .series = {"unit-0-p0", "unit-1-p0"}};
  return s;
}

}  // namespace screen_bench
