/*
 * Draws the single-line diagram in four passes that depend on each other. Auxiliary units are set
 * aside first, and the remaining units fill weighted columns from left to right, each column
 * remembering its edges and the first voltage found in it. The auxiliary cards follow, since they
 * look up the anchors of the units that feed them. Bus bars are then drawn from the remembered
 * columns, and links are routed last, when all the anchors exist.
 */
#include "design/layout/electrical_layout.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "design/layout/columns.hpp"
#include "design/layout/route_edges.hpp"
#include "design/layout/styles.hpp"
#include "design/layout/voltage_color.hpp"

namespace quarn_design::layout {

namespace {

using quarn_core::screen::Link;
using quarn_core::screen::Unit;

constexpr double kElectricalMarginTerminal = 126.0;
constexpr double kElectricalMarginPlain = 38.0;
// The auxiliary lane takes the bottom of the stage.
constexpr double kHeightWithAux = 316.0;
// With an auxiliary lane the columns end at 106 + 316 = 422, 20 above the auxiliary cards at 442;
// without one they run down to 598.
constexpr double kElectricalHeightPlain = 492.0;
constexpr double kElectricalFirstSlotTop = 106.0;
constexpr double kElectricalSlotGap = 16.0;
constexpr double kElectricalGapShare = 0.048;
constexpr double kElectricalGapMin = 40.0;
constexpr double kElectricalGapMax = 68.0;
constexpr double kElectricalWeightParallel = 1.38;
constexpr double kWeightLoneBreaker = 0.96;
constexpr double kElectricalWeightPlain = 1.0;
constexpr double kElectricalCardMargin = 6.0;
constexpr double kElectricalCardMinW = 152.0;
constexpr double kElectricalCardMaxW = 212.0;
constexpr double kElectricalCardMinH = 174.0;
constexpr double kElectricalCardMaxH = 220.0;
constexpr double kBreakerMargin = 4.0;
constexpr double kBreakerMinW = 156.0;
constexpr double kBreakerMaxW = 188.0;
constexpr double kBreakerMinH = 168.0;
constexpr double kBreakerMaxH = 198.0;
constexpr double kElectricalCardMarginH = 14.0;
constexpr double kAuxW = 216.0;
constexpr double kAuxH = 178.0;
constexpr double kAuxTop = 442.0;
// Left x to left x: a card's width and a gap of 18; a push moves one card
// width and 22.
constexpr double kAuxSpacing = 234.0;
constexpr double kAuxStep = 238.0;
constexpr double kBusY = 74.0;
constexpr double kBusInset = 8.0;

constexpr BoxStyle kElectricalBox{.header = 34.0,
                                  .below = 12.0,
                                  .row_gap = 10.0,
                                  .row_min = 74.0,
                                  .row_max = 112.0,
                                  .row_margin = 52.0,
                                  .row_min_width = 160.0,
                                  .header_inset = 12.0,
                                  .default_note = "并联集电回线"};

bool is_breaker(const Unit& u) { return u.kind == "breaker"; }

// The edges stay unrounded until a bus bar is drawn. An empty kv means that no unit looked at in
// the column carries a voltage.
struct ColumnSpan {
  double left = 0.0;
  double right = 0.0;
  std::optional<double> kv;
};

// The left x of the auxiliary cards placed so far, ascending.
class AuxRow {
 public:
  AuxRow(double left, double limit) : left_(left), limit_(limit) {}

  // Pushes a card right past its neighbours, one step at a time up to the
  // limit. Held there and still crowded, it takes the largest x left of the
  // limit that keeps its distance to every card, if there is one, else it
  // stays at the limit, overlapping.
  double place(double x) {
    // With a card at 500, a request for 400 moves to 638, which is only 138 away, and then to 876,
    // which is free. The loop ends because x rises by a full step until it is held at the limit.
    while (crowded(x)) {
      const double next = std::min(x + kAuxStep, limit_);
      if (next == x) {
        x = free_left_of_limit();
        break;
      }
      x = next;
    }
    // Inserting in sorted position keeps the row ascending, which the binary search in `crowded`
    // depends on.
    xs_.insert(std::ranges::upper_bound(xs_, x), x);
    return x;
  }

 private:
  // Distances grow monotonically away from x, so its two neighbours decide.
  [[nodiscard]] bool crowded(double x) const {
    // The comparison is strict, so a distance of exactly 234 counts as free; `free_left_of_limit`
    // proposes just such places.
    const auto it = std::ranges::lower_bound(xs_, x);
    if (it != xs_.end() && std::abs(*it - x) < kAuxSpacing) return true;
    return it != xs_.begin() && std::abs(*std::prev(it) - x) < kAuxSpacing;
  }

  // The free places end at the limit or just left of a card's reach.
  [[nodiscard]] double free_left_of_limit() const {
    // Goes from the rightmost card to the left, so the first free place found is the largest. With
    // cards at 760 and 1000, 766 is crowded by the card at 760, and 526 is taken if it is not left
    // of the row's start.
    for (auto it = xs_.rbegin(); it != xs_.rend(); ++it) {
      const double x = *it - kAuxSpacing;
      if (x > limit_) continue;
      if (x < left_) break;
      if (!crowded(x)) return x;
    }
    return limit_;
  }

  double left_;
  double limit_;
  std::vector<double> xs_;
};

std::string bus_label(std::optional<double> kv) {
  if (!kv) return "一次主母线";
  const double v = *kv;
  if (v <= 0.01) return "直流侧 DC";
  // A value within 0.05 of a whole number is written without decimals: 35.02 becomes "35", while
  // 10.5 keeps its one decimal.
  const double whole = std::round(v);
  const bool is_whole = std::abs(whole - v) < 0.05;
  // Room for the longest fixed form of a double.
  char buf[400];
  const auto written = std::to_chars(buf, buf + sizeof buf, is_whole ? whole : v,
                                     std::chars_format::fixed, is_whole ? 0 : 1);
  return std::string(buf, written.ptr) + " kV 交流母线";
}

}  // namespace

ScreenLayout layout_electrical(const quarn_core::screen::Screen& screen) {
  const ScreenMaps maps = screen_maps(screen);
  std::vector<const Unit*> aux;
  std::unordered_set<std::string_view> aux_ids;
  // The ids collected here are passed to `columns_of` as its skip set, so an auxiliary unit does
  // not also appear in a column.
  for (const Unit& u : aux_lane_units(screen.units, maps.members)) {
    aux.push_back(&u);
    aux_ids.insert(u.id);
  }
  const Columns columns = columns_of(screen, maps, place_lanes(screen), aux_ids);

  const auto& links = screen.links;
  // A link coming from outside widens the left margin from 38 to 126, and one going outside does
  // the same on the right. Both sides are decided separately and reduce the width the columns
  // share.
  const double left =
      std::ranges::any_of(links, [](const Link& l) { return is_outside_end(l.from); })
          ? kElectricalMarginTerminal
          : kElectricalMarginPlain;
  const double right =
      std::ranges::any_of(links, [](const Link& l) { return is_outside_end(l.to); })
          ? kElectricalMarginTerminal
          : kElectricalMarginPlain;
  const double height = aux.empty() ? kElectricalHeightPlain : kHeightWithAux;
  const double width = kStageWidth - left - right;
  // A width of 1000 gives a gap of 48; the bounds hold it at 40 for narrow drawings and at 68 for
  // wide ones.
  const double gap = std::clamp(kElectricalGapShare * width, kElectricalGapMin, kElectricalGapMax);

  std::vector<double> weights;
  weights.reserve(columns.size());
  for (const auto& [lane, items] : columns) {
    // The parallel test must come first, because a box's key is a group id and need not name a
    // unit. The key of any other item is the id of a unit on the screen, so the lookup in the next
    // branch can be dereferenced.
    if (std::ranges::any_of(items, &LaneItem::parallel))
      weights.push_back(kElectricalWeightParallel);
    else if (items.size() == 1 && is_breaker(*maps.unit(items.front().key)))
      weights.push_back(kWeightLoneBreaker);
    else
      weights.push_back(kElectricalWeightPlain);
  }
  const std::vector<double> widths = column_widths(weights, width, gap);

  ScreenLayout out;
  out.archetype = "electrical";
  out.stage = {kStageWidth, kStageHeight};
  AnchorMap anchors;
  std::vector<ColumnSpan> spans;
  spans.reserve(columns.size());
  double x0 = left;
  std::size_t c = 0;
  for (const auto& [lane, items] : columns) {
    const double cw = widths[c++];
    const Slots slots(kElectricalFirstSlotTop, kElectricalSlotGap, height, items.size());
    std::optional<double> kv;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Slot slot{.x0 = x0, .cw = cw, .top = slots.top(i), .sh = slots.height};
      if (items[i].parallel) {
        const auto& group = *maps.parallel.at(items[i].key);
        // Members are asked in listed order until one has a voltage; ids that name no unit are
        // passed over. Nothing is looked up if an item higher in the column already supplied one.
        for (const std::string& id : group.members) {
          if (kv) break;
          if (const Unit* u = maps.unit(id)) kv = u->voltage_kv;
        }
        put_parallel_box(out, anchors, maps, group, slot, kElectricalBox);
        continue;
      }
      const Unit& unit = *maps.unit(items[i].key);
      if (!kv) kv = unit.voltage_kv;
      // In a column 200 wide with a single slot of 492, a breaker is limited to 188 x 198 and
      // another unit gets 194 x 220.
      const double sh = slots.height - kElectricalCardMarginH;
      const Rect rect =
          is_breaker(unit)
              ? centred_card(slot,
                             std::min(std::max(cw - kBreakerMargin, kBreakerMinW), kBreakerMaxW),
                             std::min(std::max(sh, kBreakerMinH), kBreakerMaxH))
              : centred_card(slot,
                             std::clamp(cw - kElectricalCardMargin, kElectricalCardMinW,
                                        kElectricalCardMaxW),
                             std::clamp(sh, kElectricalCardMinH, kElectricalCardMaxH));
      put_card(out, anchors, unit, kStyleElectricalNode, rect);
    }
    spans.push_back({.left = x0, .right = x0 + cw, .kv = kv});
    // The cursor adds up unrounded widths, so rounding errors do not build up from column to
    // column.
    x0 += cw + gap;
  }

  // Each auxiliary card below its feeder, else spread evenly over the width.
  AuxRow row(left, kStageWidth - right - kAuxW);
  const double a = static_cast<double>(aux.size());
  for (std::size_t i = 0; i < aux.size(); ++i) {
    const Unit& u = *aux[i];
    // Default centre: two auxiliary cards without a feeder stand at one third and two thirds of
    // the width.
    double cx = left + (static_cast<double>(i) + 1.0) * width / (a + 1.0);
    // The first link into the unit decides. If its source belongs to a parallel group, the card is
    // centred under the group's box. A source without an anchor yet, such as an auxiliary unit
    // later in the row, leaves the even spread in place.
    const auto feed = std::ranges::find(links, u.id, &Link::to);
    if (feed != links.end()) {
      const auto member = maps.members.find(feed->from);
      const Anchor* source = anchors.find(member == maps.members.end() ? feed->from : member->second);
      if (source) cx = source->cx;
    }
    const double x = row.place(std::min(std::max(cx - kAuxW / 2.0, left), kStageWidth - right - kAuxW));
    put_card(out, anchors, u, kStyleElectricalNode, {.x = round1(x), .y = kAuxTop, .w = kAuxW, .h = kAuxH});
  }

  // One bar per run of neighbouring columns at one voltage, or all without.
  for (std::size_t first = 0; first < spans.size();) {
    // Voltages 10, 10, none, none, 35 give three bars. The values are compared exactly, so 10 and
    // 10.02 get separate bars even though both are labelled as 10 kV.
    std::size_t last = first;
    const std::optional<double> kv = spans[first].kv;
    while (last + 1 < spans.size() && spans[last + 1].kv.has_value() == kv.has_value() &&
           (!kv || *spans[last + 1].kv == *kv))
      ++last;
    out.busbars.push_back({.id = "bus_" + std::to_string(out.busbars.size()),
                           .label = bus_label(kv),
                           .kind = std::string(kBarElectricalBus),
                           .color = voltage_level_color(kv, "power"),
                           .x1 = round1(spans[first].left + kBusInset),
                           .y1 = kBusY,
                           .x2 = round1(spans[last].right - kBusInset),
                           .y2 = kBusY});
    first = last + 1;
  }

  RoutedEdges routed = route_edges(links, anchors, maps.members);
  out.edges = std::move(routed.edges);
  out.terminals = std::move(routed.terminals);
  return out;
}

}  // namespace quarn_design::layout
