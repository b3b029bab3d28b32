/*
 * Places one station card per unit and then routes the links over them. Units are split by lane,
 * and the branch form is used only when upper, lower and main all hold units; otherwise the whole
 * screen is drawn in the line form. Both forms append nodes and record each rectangle in one
 * shared AnchorMap. Routing has to come last because it finds link ends in that map.
 */
#include "design/layout/line_layout.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "design/layout/columns.hpp"
#include "design/layout/route_edges.hpp"
#include "design/layout/styles.hpp"

namespace quarn_design::layout {

namespace {

using quarn_core::screen::Link;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;
using Units = std::vector<const Unit*>;

// Branch form.
constexpr double kBranchShare = 1300.0;
constexpr double kBranchExtra = 16.0;
constexpr double kBranchMin = 452.0;
constexpr double kBranchMax = 585.0;
constexpr double kBranchLeft = 104.0;
constexpr double kBranchToMain = 86.0;
constexpr double kMainRight = 1404.0;
// Rows inside a band.
constexpr double kRowGapShare = 0.04;
constexpr double kRowGapMin = 16.0;
constexpr double kRowGapMax = 28.0;
constexpr double kRowMaxW = 192.0;
constexpr double kRowMaxH = 188.0;
constexpr double kRowMarginH = 18.0;
// Line form.
constexpr double kLineMarginTerminal = 118.0;
constexpr double kLineMarginPlain = 44.0;
// A unit without an order sorts as if it had this one, so it follows units with smaller orders in
// the line form.
constexpr int kOrderUnset = 999;
constexpr std::size_t kOneRowMax = 6;
constexpr double kOneGapShare = 0.03;
constexpr double kOneGapMin = 20.0;
constexpr double kOneGapMax = 38.0;
constexpr double kOneMaxW = 214.0;
constexpr double kOneY = 214.0;
constexpr double kOneH = 224.0;
constexpr double kTwoGap = 28.0;
constexpr double kTwoMaxW = 216.0;
constexpr double kTwoFirstY = 84.0;
constexpr double kTwoSecondY = 372.0;
constexpr double kTwoH = 210.0;

struct LaneZone {
  std::string_view id;
  std::string_view lane;
  std::string_view fallback;
};
constexpr LaneZone kUpper{"lane_upper", "upper", "上支路"};
constexpr LaneZone kLower{"lane_lower", "lower", "下支路"};
constexpr LaneZone kMain{"lane_main", "main", "合装主线"};

// The first zone carrying the lane names the box; the built-in caption is used only when no zone
// does.
std::string zone_name(const Screen& screen, const LaneZone& z) {
  for (const auto& zone : screen.zones)
    if (zone.lane == z.lane) return zone.name;
  return std::string(z.fallback);
}

// Node and anchor are written together under the same id and rectangle, so edges end exactly at
// the drawn card.
void put_station(std::vector<LayoutNode>& nodes, AnchorMap& anchors, const Unit& unit,
                 const Rect& rect) {
  nodes.push_back({.id = unit.id, .unit = unit, .style = std::string(kStyleAssemblyStation), .rect = rect});
  anchors.put(unit.id, rect);
}

// Called only with three non-empty rows. The branch width follows from the unit counts, and the
// main row takes what remains to its right.
void branch_form(ScreenLayout& out, AnchorMap& anchors, const Screen& screen, const Units& upper,
                 const Units& lower, const Units& main) {
  const double r = static_cast<double>(std::max(upper.size(), lower.size()));
  const double m = static_cast<double>(main.size());
  // The width share goes by the longer branch. With 2 branch and 3 main units it is 2/5 * 1300 +
  // 16 = 536, inside the 452 to 585 limits. The main row then starts at p = 104 + 536 + 86 = 726.
  const double n = std::max(std::min(r / std::max(m + r, 1.0) * kBranchShare + kBranchExtra, kBranchMax),
                            kBranchMin);
  const double p = kBranchLeft + n + kBranchToMain;

  // The last field, which the portal drawing fills with a unit count, is left at its default in
  // these boxes.
  out.zones.push_back({std::string(kUpper.id), zone_name(screen, kUpper), {90, 66, round1(n + 20), 250}, {}});
  out.zones.push_back({std::string(kLower.id), zone_name(screen, kLower), {90, 340, round1(n + 20), 250}, {}});
  out.zones.push_back({std::string(kMain.id), zone_name(screen, kMain),
                       {round1(p - 14), 162, round1(kMainRight - p + 24), 344}, {}});

  layout_line_row(out.nodes, anchors, upper, {kBranchLeft, 100, n - 8, 208});
  layout_line_row(out.nodes, anchors, lower, {kBranchLeft, 374, n - 8, 208});
  layout_line_row(out.nodes, anchors, main, {p, 204, kMainRight - p - 4, 290});
}

// Takes every unit in order, whatever its lane, so a screen that uses only some of the lanes still
// shows all its stations.
void line_form(ScreenLayout& out, AnchorMap& anchors, const Screen& screen) {
  Units units;
  units.reserve(screen.units.size());
  for (const Unit& u : screen.units) units.push_back(&u);
  // Ids compare bytewise; equal keys keep document order.
  std::ranges::stable_sort(units, [](const Unit* a, const Unit* b) {
    const int oa = a->order.value_or(kOrderUnset);
    const int ob = b->order.value_or(kOrderUnset);
    return oa != ob ? oa < ob : a->id < b->id;
  });
  const auto& links = screen.links;
  // The left margin widens when some link comes from outside, and the right one when some link
  // leaves, which makes room for the terminal badges.
  const double left =
      std::ranges::any_of(links, [](const Link& l) { return is_outside_end(l.from); })
          ? kLineMarginTerminal
          : kLineMarginPlain;
  const double right =
      std::ranges::any_of(links, [](const Link& l) { return is_outside_end(l.to); })
          ? kLineMarginTerminal
          : kLineMarginPlain;
  const double g_width = kStageWidth - left - right;
  const std::size_t count = units.size();
  const double n = static_cast<double>(count);

  if (count <= kOneRowMax) {
    const double g = std::clamp(kOneGapShare * g_width, kOneGapMin, kOneGapMax);
    // The max keeps the division defined for an empty screen, where the loop below then places
    // nothing.
    const double w = std::min((g_width - (n - 1) * g) / std::max(n, 1.0), kOneMaxW);
    // Once the width limit applies, the row is narrower than the space between the margins, and
    // the remainder is split evenly on both sides.
    const double start = left + (g_width - (n * w + (n - 1) * g)) / 2;
    for (std::size_t i = 0; i < count; ++i)
      put_station(out.nodes, anchors, *units[i],
                  {round1(start + static_cast<double>(i) * (g + w)), kOneY, round1(w), kOneH});
    return;
  }
  // Rounded up, so the first row takes the odd unit. Seven units give 4 columns: units 0 to 3 fill
  // the first row, units 4 to 6 go under columns 3, 2 and 1, and column 0 stays empty below.
  const std::size_t cols = (count + 1) / 2;
  const double c = static_cast<double>(cols);
  const double w = std::min((g_width - (c - 1) * kTwoGap) / c, kTwoMaxW);
  const double start = left + (g_width - (c * w + (c - 1) * kTwoGap)) / 2;
  const auto x_of = [&](std::size_t col) {
    return round1(start + static_cast<double>(col) * (kTwoGap + w));
  };
  for (std::size_t i = 0; i < cols; ++i)
    put_station(out.nodes, anchors, *units[i], {x_of(i), kTwoFirstY, round1(w), kTwoH});
  // The second row runs back towards the start: its first unit under the last column.
  for (std::size_t i = cols; i < count; ++i)
    put_station(out.nodes, anchors, *units[i], {x_of(cols - 1 - (i - cols)), kTwoSecondY, round1(w), kTwoH});
}

}  // namespace

// Gap and card size are derived from the band, and the row is then centred both ways. For a 528 by
// 208 band at (104, 100) with two units, the gap is 21.12, the width is capped at 192 and the
// height at 188. The row starts at 104 + (528 - 405.12) / 2 = 165.44, with its top at 110.
void layout_line_row(std::vector<LayoutNode>& nodes, AnchorMap& anchors,
                     std::span<const Unit* const> units, const Band& band) {
  if (units.empty()) return;
  const double n = static_cast<double>(units.size());
  const double g = std::clamp(kRowGapShare * band.width, kRowGapMin, kRowGapMax);
  const double w = std::min((band.width - (n - 1) * g) / n, kRowMaxW);
  const double h = std::min(band.height - kRowMarginH, kRowMaxH);
  const double start = band.x0 + (band.width - (n * w + (n - 1) * g)) / 2;
  const double y = round1(band.y0 + (band.height - h) / 2);
  for (std::size_t i = 0; i < units.size(); ++i)
    put_station(nodes, anchors, *units[i],
                {round1(start + static_cast<double>(i) * (g + w)), y, round1(w), round1(h)});
}

ScreenLayout layout_line(const Screen& screen) {
  Units upper;
  Units lower;
  Units main;
  for (const Unit& u : screen.units) {
    // Any lane value other than upper and lower counts as main.
    if (u.lane == "upper")
      upper.push_back(&u);
    else if (u.lane == "lower")
      lower.push_back(&u);
    else
      main.push_back(&u);
  }
  // A missing order counts as 0 here, unlike in the line form, so such units come before positive
  // orders. Ties keep document order.
  const auto by_order = [](Units& list) {
    std::ranges::stable_sort(list, {}, [](const Unit* u) { return u->order.value_or(0); });
  };
  by_order(upper);
  by_order(lower);
  by_order(main);

  ScreenLayout out;
  out.archetype = "assembly";
  out.stage = {kStageWidth, kStageHeight};
  AnchorMap anchors;
  if (!upper.empty() && !lower.empty() && !main.empty())
    branch_form(out, anchors, screen, upper, lower, main);
  else
    line_form(out, anchors, screen);

  // No aliases are passed, so each link end is looked up under its own id.
  RoutedEdges routed = route_edges(screen.links, anchors, {});
  out.edges = std::move(routed.edges);
  out.terminals = std::move(routed.terminals);
  return out;
}

}  // namespace quarn_design::layout
