/*
 * Draws subsystems as large cards, in a grid or around a hub. The first unit whose role or zone is
 * "hub" selects the hub form, which sorts the other units into a supply and a discharge column by
 * their marks and their links to the hub. Without a hub, the units fill a grid in document order.
 * Either way the cards and their anchors are recorded together, and the links are routed only
 * after the last card is placed.
 */
#include "design/layout/portal_layout.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "design/layout/route_edges.hpp"
#include "design/layout/styles.hpp"

namespace quarn_design::layout {

namespace {

using quarn_core::screen::Screen;
using quarn_core::screen::Unit;
using Units = std::vector<const Unit*>;

// Grid form.
constexpr std::size_t kTwoColumnsBelow = 5;
constexpr double kGridColGap = 28.0;
constexpr double kGridRowGap = 26.0;
constexpr double kGridW = 1396.0;
constexpr double kGridMaxW = 520.0;
constexpr double kPortalGridH = 520.0;
constexpr double kGridMinCardH = 156.0;
constexpr double kGridMaxCardH = 238.0;
constexpr double kGridBand = 524.0;
constexpr double kPortalGridTop = 82.0;
// Hub form.
constexpr Rect kHubCard{606, 232, 296, 224};
constexpr Rect kLeftBox{24, 68, 514, 550};
constexpr Rect kRightBox{970, 68, 514, 550};
constexpr CardColumn kSupplyColumn{.top = 78, .length = 532, .width = 494, .left = 34};
constexpr CardColumn kDischargeColumn{.top = 78, .length = 532, .width = 494, .left = 980};
// Card column.
constexpr double kColumnMargin = 46.0;
constexpr double kColumnHead = 34.0;
constexpr double kPortalColumnGap = 20.0;
constexpr double kColumnMinH = 132.0;
constexpr double kColumnMaxH = 220.0;
constexpr double kColumnInset = 8.0;

// True when the role or the zone equals one of the names. An empty `b` means there is no second
// name; it does not match an empty role or zone.
bool either_is(const Unit& u, std::string_view a, std::string_view b = {}) {
  const auto is = [&](const std::optional<std::string>& v) {
    return v && (*v == a || (!b.empty() && *v == b));
  };
  return is(u.role) || is(u.zone);
}

// The anchor must carry the same id and rectangle as the node, since edges are attached to the
// anchor.
void put_card(std::vector<LayoutNode>& nodes, AnchorMap& anchors, const Unit& u,
              std::string_view style, const Rect& rect) {
  nodes.push_back({.id = u.id, .unit = u, .style = std::string(style), .rect = rect});
  anchors.put(u.id, rect);
}

void grid_form(ScreenLayout& out, AnchorMap& anchors, const Screen& screen) {
  const std::size_t count = screen.units.size();
  if (count == 0) return;
  // Up to four units use two columns, more use three.
  const std::size_t ncols = count < kTwoColumnsBelow ? 2 : 3;
  const double cols = static_cast<double>(ncols);
  // Integer division rounded up: 7 units in 3 columns need (7 + 2) / 3 = 3 rows.
  const double rows = static_cast<double>((count + ncols - 1) / ncols);
  const double gx = kGridColGap * (cols - 1);
  const double gy = kGridRowGap * (rows - 1);
  const double w = std::min((kGridW - gx) / cols, kGridMaxW);
  // Seven units give three rows of (520 - 52) / 3 = 156, just the minimum. Two units give one row,
  // whose height is cut from 520 to 238.
  const double h = std::clamp((kPortalGridH - gy) / rows, kGridMinCardH, kGridMaxCardH);
  // The grid is centred in its band: a single row of 238 starts at (524 - 238) / 2 + 82 = 225.
  // From four rows on, the minimum card height makes the grid taller than the band, and the max
  // keeps its top at 82.
  const double top = std::max((kGridBand - (rows * h + gy)) / 2, 0.0) + kPortalGridTop;
  const double left = (kStageWidth - (cols * w + gx)) / 2;
  for (std::size_t k = 0; k < count; ++k) {
    const double row = static_cast<double>(k / ncols);
    const double col = static_cast<double>(k % ncols);
    put_card(out.nodes, anchors, screen.units[k], kStylePortalCard,
             {round1(left + col * (w + kGridColGap)), round1(top + row * (h + kGridRowGap)), round1(w),
              round1(h)});
  }
}

// The first zone in document order that matches an id or the lane supplies the text, so an id
// match has no priority over a lane match.
std::string caption(const Screen& screen, std::string_view id_a, std::string_view id_b,
                    std::string_view lane, std::string_view fallback) {
  for (const auto& z : screen.zones)
    if (z.id == id_a || (!id_b.empty() && z.id == id_b) || z.lane == lane) return z.name;
  return std::string(fallback);
}

void hub_form(ScreenLayout& out, AnchorMap& anchors, const Screen& screen, const Unit& hub) {
  // Units linked towards and from the hub; every link kind counts.
  std::unordered_set<std::string_view> into_hub;
  std::unordered_set<std::string_view> from_hub;
  // The sets hold views of the link ids, which live in the screen.
  for (const auto& l : screen.links) {
    if (l.to == hub.id) into_hub.insert(l.from);
    if (l.from == hub.id) from_hub.insert(l.to);
  }
  Units supply;
  Units discharge;
  for (const Unit& u : screen.units) {
    if (u.id == hub.id) continue;
    // A supply mark decides before any link. A unit linked both to and from the hub goes to
    // discharge unless it is marked as supply. Unmarked units without a hub link join the shorter
    // column as it stands at that moment, with supply winning a tie, so the result depends on
    // document order.
    if (either_is(u, "supply") || (into_hub.contains(u.id) && !from_hub.contains(u.id)))
      supply.push_back(&u);
    else if (either_is(u, "waste", "exhaust") || from_hub.contains(u.id))
      discharge.push_back(&u);
    else
      (discharge.size() < supply.size() ? discharge : supply).push_back(&u);
  }

  out.zones.push_back({"portal_left", caption(screen, "supply", {}, "left", "上游供给子系统"), kLeftBox,
                       supply.size()});
  out.zones.push_back({"portal_right", caption(screen, "waste", "exhaust", "right", "下游排废与处理子系统"),
                       kRightBox, discharge.size()});
  put_card(out.nodes, anchors, hub, kStylePortalHub, kHubCard);
  place_card_column(out.nodes, anchors, supply, kSupplyColumn);
  place_card_column(out.nodes, anchors, discharge, kDischargeColumn);
}

}  // namespace

// The header strip and margin come off the length first, and the cards share the rest. In a column
// of length 532, 486 remain: two cards are capped at 220 and start 13 lower to be centred, while
// three get about 148.7 each and fill it. Four would get 106.5, so they are raised to 132 and run
// past the band from its top.
void place_card_column(std::vector<LayoutNode>& nodes, AnchorMap& anchors,
                       std::span<const Unit* const> units, const CardColumn& column) {
  if (units.empty()) return;
  const double n = static_cast<double>(units.size());
  const double avail = column.length - kColumnMargin;
  const double s = std::clamp((avail - kPortalColumnGap * (n - 1)) / n, kColumnMinH, kColumnMaxH);
  const double off = std::max((avail - (n * s + kPortalColumnGap * (n - 1))) / 2, 0.0);
  const double y0 = column.top + kColumnHead + off;
  for (std::size_t i = 0; i < units.size(); ++i)
    put_card(nodes, anchors, *units[i], kStylePortalCard,
             {round1(column.left + kColumnInset),
              round1(y0 + static_cast<double>(i) * (s + kPortalColumnGap)),
              round1(column.width - 2 * kColumnInset), round1(s)});
}

ScreenLayout layout_portal(const Screen& screen) {
  ScreenLayout out;
  out.archetype = "portal";
  out.stage = {kStageWidth, kStageHeight};
  AnchorMap anchors;
  // Only the first marked unit becomes the hub; later ones are sorted into the columns like the
  // rest.
  const auto hub = std::ranges::find_if(screen.units, [](const Unit& u) { return either_is(u, "hub"); });
  if (hub == screen.units.end())
    grid_form(out, anchors, screen);
  else
    hub_form(out, anchors, screen, *hub);

  RoutedEdges routed = route_edges(screen.links, anchors, {});
  out.edges = std::move(routed.edges);
  out.terminals = std::move(routed.terminals);
  return out;
}

}  // namespace quarn_design::layout
