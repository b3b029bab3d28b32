/*
 * Builds the batch drawing by running the process placer first and reworking its result. Units
 * marked as CIP are taken out of a copy of the screen, the rest is placed and squeezed upwards,
 * and only then are the CIP cards added to a fixed lane below. That order matters, since lane
 * cards added earlier would be squeezed too. Without CIP units the process drawing keeps its size
 * and only gets new card styles and header bars.
 */
#include "design/layout/batch_layout.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "design/layout/process_layout.hpp"
#include "design/layout/styles.hpp"

namespace quarn_design::layout {

namespace {

using quarn_core::screen::Screen;
using quarn_core::screen::Unit;

// The process band 72..606 onto 102..444: the f64 nearest 342 / 534.
constexpr double kSqueeze = 0.6404494382022472;
constexpr double kBandTop = 72.0;
constexpr double kSqueezedTop = 102.0;
constexpr double kBatchCardMinH = 66.0;
constexpr double kBoxMinH = 120.0;

constexpr Rect kLaneBox{34, 460, 1440, 154};
constexpr double kLaneCardY = 500.0;
constexpr double kLaneCardH = 104.0;
constexpr double kLaneGap = 22.0;
constexpr double kLaneRow = 1400.0;
constexpr double kLaneCardMinW = 180.0;
constexpr double kLaneCardMaxW = 320.0;

constexpr double kHeaderWithLane = 72.0;
constexpr double kHeaderPlain = 56.0;

bool is_cip(const Unit& u) { return u.role == "cip" || u.zone == "cip"; }

double squeezed_y(double y) { return round1((y - kBandTop) * kSqueeze + kSqueezedTop); }

// The floor applies after scaling: a height of 90 gives 57.6 and is stored as 66. The top is
// mapped on its own, so a raised height extends downwards.
void squeeze(Rect& r, double min_h) {
  r.y = squeezed_y(r.y);
  r.h = round1(std::max(r.h * kSqueeze, min_h));
}

}  // namespace

void squeeze_over_cip_lane(ScreenLayout& out) {
  for (LayoutNode& n : out.nodes) squeeze(n.rect, kBatchCardMinH);
  for (LayoutGroup& g : out.groups) {
    squeeze(g.rect, kBoxMinH);
    // A member row stands both in the nodes and in its box, so the two copies need the same
    // mapping and floor to stay aligned.
    for (LayoutGroupMember& m : g.members) squeeze(m.rect, kBatchCardMinH);
  }
  for (LayoutEdge& e : out.edges)
    for (Pair& p : e.points_xy) p[1] = squeezed_y(p[1]);
  for (LayoutTerminal& t : out.terminals) t.y = squeezed_y(t.y);
}

namespace {

// Every unit of an id in the CIP set gets a card, in document order: units
// sharing a CIP unit's id left the process drawing with it.
void put_lane(ScreenLayout& out, const Screen& screen, const std::unordered_set<std::string_view>& ids) {
  std::vector<const Unit*> cip;
  for (const Unit& u : screen.units)
    if (ids.contains(u.id)) cip.push_back(&u);

  const double n = static_cast<double>(cip.size());
  out.zones.push_back({"zone_cip", "CIP 在线清洗与公用辅路", kLaneBox, cip.size()});
  // Two cards would get (1400 - 22) / 2 = 689 and are capped at 320, so the row is 662 wide and
  // starts at (1440 - 662) / 2 + 34 = 423. The set must not be empty, or this divides by zero.
  const double w = std::min(std::max((kLaneRow - kLaneGap * (n - 1)) / n, kLaneCardMinW), kLaneCardMaxW);
  const double x0 = (kLaneBox.w - (n * w + kLaneGap * (n - 1))) / 2 + kLaneBox.x;
  for (std::size_t i = 0; i < cip.size(); ++i)
    out.nodes.push_back({.id = cip[i]->id,
                         .unit = *cip[i],
                         .style = std::string(kStyleBatchUnit),
                         .rect = {round1(x0 + static_cast<double>(i) * (w + kLaneGap)), kLaneCardY,
                                  round1(w), kLaneCardH}});
}

}  // namespace

ScreenLayout layout_batch(const Screen& screen) {
  // The ids are views into the caller's screen, so erasing units from the copy below leaves them
  // valid.
  std::unordered_set<std::string_view> cip;
  for (const Unit& u : screen.units)
    if (is_cip(u)) cip.insert(u.id);

  ScreenLayout out;
  if (cip.empty()) {
    out = layout_process(screen);
  } else {
    Screen rest = screen;
    std::erase_if(rest.units, [&](const Unit& u) { return cip.contains(u.id); });
    out = layout_process(rest);
  }
  out.archetype = "batch";
  for (LayoutNode& n : out.nodes)
    if (n.style != kStyleParallelRow) n.style = kStyleBatchUnit;

  if (!cip.empty()) {
    squeeze_over_cip_lane(out);
    put_lane(out, screen, cip);
  }
  const double y = cip.empty() ? kHeaderPlain : kHeaderWithLane;
  out.busbars = {
      {"util_steam", "公用工程母管 · 蒸汽 / 灭菌", std::string(kBarUtilityHeader), "#f97316", 42, y, 738.92, y},
      {"util_cool", "公用工程母管 · 冷却水 / 压空", std::string(kBarUtilityHeader), "#38bdf8", 769.08, y, 1466, y},
  };
  return out;
}

}  // namespace quarn_design::layout
