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
constexpr double kMarginTerminal = 136.0;
constexpr double kMarginPlain = 42.0;
// Return lines run in a band under the cards.
constexpr double kHeightWithReturns = 464.0;
constexpr double kHeightPlain = 534.0;
constexpr double kFirstSlotTop = 72.0;
constexpr double kSlotGap = 18.0;
constexpr double kGapShare = 0.068;
constexpr double kGapMin = 54.0;
constexpr double kGapMax = 84.0;
// A box needs room for its headers and row margins.
constexpr double kWeightParallel = 1.55;
constexpr double kWeightPlain = 1.0;
constexpr double kCardMargin = 8.0;
constexpr double kCardMinW = 168.0;
constexpr double kCardMaxW = 226.0;
constexpr double kCardMarginH = 14.0;
constexpr double kCardMinH = 164.0;
constexpr double kCardMaxH = 232.0;

constexpr BoxStyle kBox{.header = 38.0,
                        .below = 14.0,
                        .row_gap = 10.0,
                        .row_min = 74.0,
                        .row_max = 116.0,
                        .row_margin = 68.0,
                        .row_min_width = 180.0,
                        .header_inset = 14.0,
                        .default_note = "并联设备组"};

bool runs_below(std::string_view kind) {
  return kind == "return" || kind == "recycle" || kind == "bypass";
}

}  // namespace

ScreenLayout layout_process(const quarn_core::screen::Screen& screen) {
  const ScreenMaps maps = screen_maps(screen);
  const Columns columns = columns_of(screen, maps, place_lanes(screen));

  const auto& links = screen.links;
  const double left =
      std::ranges::any_of(links, [](const Link& l) { return is_outside_end(l.from); }) ? kMarginTerminal
                                                                                        : kMarginPlain;
  const double right =
      std::ranges::any_of(links, [](const Link& l) { return is_outside_end(l.to); }) ? kMarginTerminal
                                                                                      : kMarginPlain;
  const double height =
      std::ranges::any_of(links, [](const Link& l) { return runs_below(l.kind); }) ? kHeightWithReturns
                                                                                   : kHeightPlain;
  const double width = kStageWidth - left - right;
  const double gap = std::clamp(kGapShare * width, kGapMin, kGapMax);

  std::vector<double> weights;
  weights.reserve(columns.size());
  for (const auto& [lane, items] : columns)
    weights.push_back(std::ranges::any_of(items, &LaneItem::parallel) ? kWeightParallel : kWeightPlain);
  const std::vector<double> widths = column_widths(weights, width, gap);

  ScreenLayout out;
  out.archetype = "process";
  out.stage = {kStageWidth, kStageHeight};
  AnchorMap anchors;
  double x0 = left;
  std::size_t c = 0;
  for (const auto& [lane, items] : columns) {
    const double cw = widths[c++];
    const Slots slots(kFirstSlotTop, kSlotGap, height, items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Slot slot{.x0 = x0, .cw = cw, .top = slots.top(i), .sh = slots.height};
      if (items[i].parallel) {
        put_parallel_box(out, anchors, maps, *maps.parallel.at(items[i].key), slot, kBox);
        continue;
      }
      const double w = std::clamp(cw - kCardMargin, kCardMinW, kCardMaxW);
      const double h = std::clamp(slots.height - kCardMarginH, kCardMinH, kCardMaxH);
      put_card(out, anchors, *maps.unit(items[i].key), kStyleProcessUnit, centred_card(slot, w, h));
    }
    x0 += cw + gap;
  }

  RoutedEdges routed = route_edges(links, anchors, maps.members);
  out.edges = std::move(routed.edges);
  out.terminals = std::move(routed.terminals);
  return out;
}

}  // namespace quarn_design::layout
