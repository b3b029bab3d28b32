/*
 * Draws a fleet as side-by-side zones, each holding a grid of unit cards. Units are first sorted
 * into groups by zone, then each group is given a number of grid columns, and the sum of these
 * numbers decides how much of the width a zone gets. A cursor moves from zone to zone, and cards
 * are placed relative to it. No edges are added.
 */
#include "design/layout/fleet_layout.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "design/layout/styles.hpp"

namespace quarn_design::layout {

namespace {

using quarn_core::screen::Screen;
using quarn_core::screen::Unit;

constexpr double kAvail = 1452.0;
constexpr double kFleetColumnGap = 18.0;
constexpr double kFirstX = 28.0;
constexpr double kZoneTop = 60.0;
constexpr double kZoneH = 562.0;
constexpr double kFleetGridTop = 106.0;
constexpr double kFleetGridH = 500.0;
constexpr double kCardGap = 14.0;
constexpr double kFleetCardMaxH = 246.0;
constexpr double kInset = 16.0;

// Holds views and pointers only, into the screen or to string literals, so the screen must outlive
// the groups.
struct UnitGroup {
  std::string_view id;
  std::string_view caption;
  std::vector<const Unit*> units;
};

std::vector<UnitGroup> groups_of(const Screen& screen) {
  std::vector<UnitGroup> groups;
  if (screen.zones.empty()) {
    UnitGroup& all = groups.emplace_back(UnitGroup{"z_all", "独立设备单元", {}});
    for (const Unit& u : screen.units) all.units.push_back(&u);
    return groups;
  }
  // The first of two zones sharing an id takes the units.
  std::unordered_map<std::string_view, std::vector<const Unit*>> lists;
  for (const auto& z : screen.zones) lists.try_emplace(z.id);
  std::vector<const Unit*> other;
  for (const Unit& u : screen.units) {
    // A unit without a zone, or naming one the screen does not list, goes to the closing group for
    // the rest.
    const auto it = u.zone ? lists.find(*u.zone) : lists.end();
    (it == lists.end() ? other : it->second).push_back(&u);
  }
  for (const auto& z : screen.zones) {
    auto& list = lists.at(z.id);
    if (!list.empty()) groups.push_back({z.id, z.name, std::move(list)});
    // A second zone with the same id must find an empty list here, so that its units are not drawn
    // twice.
    list.clear();
  }
  if (!other.empty()) groups.push_back({"z_other", "其他独立单元", std::move(other)});
  return groups;
}

// A single group of 7 gets 4 columns, and one of a single unit still gets 2. Among several groups,
// 3 or 4 units get 2 columns and more get 3.
std::size_t columns_for(std::size_t groups, std::size_t len) {
  if (groups == 1) return std::clamp<std::size_t>((len + 1) / 2, 2, 4);
  if (len <= 2) return groups == 2 ? 2 : 1;
  return len <= 4 ? 2 : 3;
}

}  // namespace

ScreenLayout layout_fleet(const Screen& screen) {
  const std::vector<UnitGroup> groups = groups_of(screen);
  std::vector<std::size_t> cols;
  cols.reserve(groups.size());
  std::size_t total = 0;
  for (const UnitGroup& g : groups) total += cols.emplace_back(columns_for(groups.size(), g.units.size()));
  const double sum = static_cast<double>(std::max<std::size_t>(total, 1));
  const double avail = kAvail - kFleetColumnGap * (static_cast<double>(groups.size()) - 1);

  ScreenLayout out;
  out.archetype = "fleet";
  out.stage = {kStageWidth, kStageHeight};
  double cursor = kFirstX;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const UnitGroup& g = groups[k];
    const double c = static_cast<double>(cols[k]);
    // Two groups of 2 and 5 units get 2 and 3 columns, so the available 1434 splits into 573.6 and
    // 860.4.
    const double share = c / sum * avail;
    out.zones.push_back({std::string(g.id), std::string(g.caption),
                         {round1(cursor), kZoneTop, round1(share), kZoneH}, g.units.size()});
    // A screen without zones and units still has one empty group; its zone is drawn, but zero rows
    // would mean a division by zero below.
    if (!g.units.empty()) {
      // Rounds up: 5 units in 3 columns need 2 rows, each (500 - 14) / 2 = 243 high. A single row
      // would be 500 high and is capped at 246.
      const double rows = static_cast<double>((g.units.size() + cols[k] - 1) / cols[k]);
      const double h = std::min((kFleetGridH - kCardGap * (rows - 1)) / rows, kFleetCardMaxH);
      const double w = (share - 2 * kInset - kCardGap * (c - 1)) / c;
      for (std::size_t i = 0; i < g.units.size(); ++i) {
        const double col = static_cast<double>(i % cols[k]);
        const double row = static_cast<double>(i / cols[k]);
        const Unit& u = *g.units[i];
        out.nodes.push_back(
            {.id = u.id,
             .unit = u,
             .style = std::string(kStyleFleetCard),
             .rect = {round1(cursor + kInset + col * (w + kCardGap)),
                      round1(kFleetGridTop + row * (h + kCardGap)), round1(w), round1(h)}});
      }
    }
    cursor += share + kFleetColumnGap;
  }
  return out;
}

}  // namespace quarn_design::layout
