/*
 * Turns a screen into columns of stacked items and places single cards or parallel boxes in them.
 * A placer first builds the lookup maps, then groups units into columns by lane, shares out the
 * widths and cuts each column into slots. The two put functions then write to the layout and the
 * anchor map together, so that links routed later find the boxes that were drawn. The maps hold
 * pointers and views into the screen, so it must stay alive and unchanged meanwhile.
 */
#include "design/layout/columns.hpp"

#include <algorithm>
#include <numeric>

#include "design/layout/styles.hpp"

namespace quarn_design::layout {

using quarn_core::screen::Group;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;

const Unit* ScreenMaps::unit(std::string_view id) const {
  const auto it = units.find(id);
  return it == units.end() ? nullptr : it->second;
}

ScreenMaps screen_maps(const Screen& screen) {
  ScreenMaps m;
  m.units.reserve(screen.units.size());
  for (const Unit& u : screen.units) m.units.insert_or_assign(u.id, &u);
  for (const Group& g : screen.groups) {
    if (g.kind != kGroupParallel) continue;
    m.parallel.insert_or_assign(g.id, &g);
    for (const std::string& id : g.members) m.members.insert_or_assign(id, g.id);
  }
  return m;
}

Columns columns_of(const Screen& screen, const ScreenMaps& maps, const LaneMap& lanes,
                   const std::unordered_set<std::string_view>& skip) {
  Columns columns;
  std::unordered_set<std::string_view> placed;
  for (const Unit& u : screen.units) {
    if (skip.contains(u.id)) continue;
    const auto member = maps.members.find(u.id);
    // Both branches yield a stored string, not a temporary, so the views kept in `placed` stay
    // valid. With units a, b, c and a group g of b and c, the walk places a, then g at b, and
    // drops c because g is already there.
    const std::string& key = member == maps.members.end() ? u.id : member->second;
    if (!placed.insert(key).second) continue;
    const auto lane = lanes.find(key);
    columns[lane == lanes.end() ? 0 : lane->second].push_back(
        {.key = key, .parallel = maps.parallel.contains(key)});
  }
  return columns;
}

std::vector<double> column_widths(const std::vector<double>& weights, double usable, double gap) {
  // Weights 1, 1.38 and 1 over 1000 with a gap of 50 share 900 and give about 266.3, 367.5 and
  // 266.3. The floor of 1 avoids dividing by zero; it also means a single weight of 0.96 gets only
  // 96% of the width.
  const double total = std::max(std::accumulate(weights.begin(), weights.end(), 0.0), 1.0);
  const double n = static_cast<double>(weights.size());
  const double shared = usable - (n - 1.0) * gap;
  std::vector<double> widths;
  widths.reserve(weights.size());
  for (const double w : weights) widths.push_back(shared * w / total);
  return widths;
}

// The count must be at least 1, which holds for columns built by `columns_of`, as a lane is
// created together with its first item. Three items in 492 with a gap of 16 get (492 - 32) / 3,
// about 153.3 each.
Slots::Slots(double first_top, double gap, double usable_height, std::size_t count)
    : first_top(first_top),
      gap(gap),
      height((usable_height - gap * (static_cast<double>(count) - 1.0)) / static_cast<double>(count)) {}

// A card larger than its slot gets a negative offset and sticks out equally on both sides.
Rect centred_card(const Slot& slot, double w, double h) {
  return {.x = round1(slot.x0 + (slot.cw - w) / 2.0),
          .y = round1(slot.top + (slot.sh - h) / 2.0),
          .w = round1(w),
          .h = round1(h)};
}

void put_card(ScreenLayout& out, AnchorMap& anchors, const Unit& unit, std::string_view style,
              const Rect& rect) {
  out.nodes.push_back({.id = unit.id, .unit = unit, .style = std::string(style), .rect = rect});
  anchors.put(unit.id, rect);
}

void put_parallel_box(ScreenLayout& out, AnchorMap& anchors, const ScreenMaps& maps,
                      const Group& group, const Slot& slot, const BoxStyle& style) {
  std::vector<const Unit*> rows;
  for (const std::string& id : group.members) {
    if (const Unit* u = maps.unit(id)) rows.push_back(u);
  }
  // A group whose members name no unit counts as one row here, which avoids a division by zero and
  // still gives the box a height.
  const double m = static_cast<double>(std::max<std::size_t>(rows.size(), 1));

  // Three rows in a slot of 492, with header 34, below 12 and row gap 10, could be 142 high each;
  // a row_max of 112 caps them. The box then needs 336 + 20 + 46 = 402 and is centred with 45 free
  // above and below.
  const double rh = std::clamp(
      (slot.sh - style.header - style.below - style.row_gap * (m - 1.0)) / m, style.row_min,
      style.row_max);
  const double needed = m * rh + style.row_gap * (m - 1.0) + style.header + style.below;
  // min keeps the slot height when the needed height is not a number.
  const double bh = std::min(slot.sh, needed);
  const double bt = slot.top + std::max((slot.sh - bh) / 2.0, 0.0);
  const double rw = std::max(slot.cw - style.row_margin, style.row_min_width);
  const double rx = slot.x0 + (slot.cw - rw) / 2.0;

  LayoutGroup box{.id = group.id,
                  .kind = std::string(kGroupParallel),
                  .note = group.note ? *group.note : std::string(style.default_note),
                  .rect = {round1(slot.x0), round1(bt), round1(slot.cw), round1(bh)},
                  .in_header_x = round1(slot.x0 + style.header_inset),
                  .out_header_x = round1(slot.x0 + slot.cw - style.header_inset),
                  .members = {}};
  box.members.reserve(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const Rect rect{.x = round1(rx),
                    .y = round1(bt + style.header + static_cast<double>(j) * (rh + style.row_gap)),
                    .w = round1(rw),
                    .h = round1(rh)};
    put_card(out, anchors, *rows[j], kStyleParallelRow, rect);
    box.members.push_back({.id = rows[j]->id, .rect = rect});
  }
  // Links to a member enter and leave at the header lines, not the box sides.
  anchors.put(group.id, Anchor{.left = box.in_header_x,
                               .right = box.out_header_x,
                               .cx = round1(slot.x0 + slot.cw / 2.0),
                               .cy = round1(bt + bh / 2.0),
                               .top = round1(bt),
                               .bottom = round1(bt + bh)});
  out.groups.push_back(std::move(box));
}

bool is_outside_end(std::string_view id) { return id.starts_with('@'); }

}  // namespace quarn_design::layout
