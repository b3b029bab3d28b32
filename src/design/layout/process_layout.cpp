/*
 * Lays the flow out as columns from left to right, one per lane, and routes the links over the
 * result. Lane numbers from place_lanes are grouped into columns, and the links decide how much
 * room is kept at the sides and below. Column widths follow weights, after which each item is
 * drawn as a single card or a parallel box in its slot. The anchors gathered on the way feed the
 * final routing.
 */
#include "design/layout/process_layout.hpp"

#include <algorithm>
#include <ranges>
#include <vector>

#include "design/layout/columns.hpp"
#include "design/layout/route_edges.hpp"
#include "design/layout/styles.hpp"

namespace quarn_design::layout {

namespace {

using quarn_core::screen::Link;

// Room for the badges of outside ends.
constexpr double kProcessMarginTerminal = 136.0;
// Used on a side that no outside link touches.
constexpr double kProcessMarginPlain = 42.0;
// Return lines run in a band under the cards.
constexpr double kHeightWithReturns = 464.0;
// Used when no link runs below the cards.
constexpr double kProcessHeightPlain = 534.0;
constexpr double kProcessFirstSlotTop = 72.0;
constexpr double kProcessSlotGap = 18.0;
constexpr double kProcessGapShare = 0.068;
constexpr double kProcessGapMin = 54.0;
constexpr double kProcessGapMax = 84.0;
// A box needs room for its headers and row margins.
constexpr double kProcessWeightParallel = 1.55;
constexpr double kProcessWeightPlain = 1.0;
constexpr double kProcessCardMargin = 8.0;
constexpr double kProcessCardMinW = 168.0;
constexpr double kProcessCardMaxW = 226.0;
constexpr double kProcessCardMarginH = 14.0;
constexpr double kProcessCardMinH = 164.0;
constexpr double kProcessCardMaxH = 232.0;

constexpr BoxStyle kProcessBox{.header = 38.0,
                               .below = 14.0,
                               .row_gap = 10.0,
                               .row_min = 74.0,
                               .row_max = 116.0,
                               .row_margin = 68.0,
                               .row_min_width = 180.0,
                               .header_inset = 14.0,
                               .default_note = "并联设备组"};

}  // namespace

ScreenLayout layout_process(const quarn_core::screen::Screen& screen) {
  const ScreenMaps maps = screen_maps(screen);
  const Columns columns = columns_of(screen, maps, place_lanes(screen));

  const auto& links = screen.links;
  // Each side is judged separately: outside sources widen the left margin, outside targets the
  // right.
  const double left =
      std::ranges::any_of(links, [](const Link& l) { return is_outside_end(l.from); })
          ? kProcessMarginTerminal
          : kProcessMarginPlain;
  const double right =
      std::ranges::any_of(links, [](const Link& l) { return is_outside_end(l.to); })
          ? kProcessMarginTerminal
          : kProcessMarginPlain;
  // One link that runs below is enough to shorten every column, because route_edges draws such
  // links in lanes under the cards.
  const double height = std::ranges::any_of(links, [](const Link& l) { return runs_below(l.kind); })
                            ? kHeightWithReturns
                            : kProcessHeightPlain;
  const double width = kStageWidth - left - right;
  // The gap follows the usable width between about 794 and 1235 pixels and stays at 54 or 84
  // beyond those.
  const double gap = std::clamp(kProcessGapShare * width, kProcessGapMin, kProcessGapMax);

  std::vector<double> weights;
  weights.reserve(columns.size());
  // One parallel item is enough to give its whole column the larger weight. The weights are in
  // column order, which the placing loop relies on when it reads the widths by position.
  for (const auto& [lane, items] : columns)
    weights.push_back(std::ranges::any_of(items, &LaneItem::parallel) ? kProcessWeightParallel
                                                                      : kProcessWeightPlain);
  const std::vector<double> widths = column_widths(weights, width, gap);

  ScreenLayout out;
  out.archetype = "process";
  out.stage = {kStageWidth, kStageHeight};
  AnchorMap anchors;
  double x0 = left;
  std::size_t c = 0;
  for (const auto& [lane, items] : columns) {
    const double cw = widths[c++];
    // Slots are built per column from its own item count, so columns with different counts do not
    // share slot heights.
    const Slots slots(kProcessFirstSlotTop, kProcessSlotGap, height, items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Slot slot{.x0 = x0, .cw = cw, .top = slots.top(i), .sh = slots.height};
      if (items[i].parallel) {
        // The item's key must be a group known to `maps.parallel`, just as a plain item's key must
        // name a unit for the card below.
        put_parallel_box(out, anchors, maps, *maps.parallel.at(items[i].key), slot, kProcessBox);
        continue;
      }
      // A column of 200 gives a card of 192 and one of 300 gives 226. Below 176 the minimum of 168
      // applies.
      const double w = std::clamp(cw - kProcessCardMargin, kProcessCardMinW, kProcessCardMaxW);
      // A slot of 200 gives a card 186 high; the limits are 164 and 232.
      const double h =
          std::clamp(slots.height - kProcessCardMarginH, kProcessCardMinH, kProcessCardMaxH);
      put_card(out, anchors, *maps.unit(items[i].key), kStyleProcessUnit, centred_card(slot, w, h));
    }
    x0 += cw + gap;
  }

  // The member map serves as aliases: a link end found in it is routed to the anchor of the id it
  // maps to.
  RoutedEdges routed = route_edges(links, anchors, maps.members);
  out.edges = std::move(routed.edges);
  out.terminals = std::move(routed.terminals);
  return out;
}

}  // namespace quarn_design::layout
