#pragma once
// What the process and the electrical placers share: the screen's lookup
// maps, the columns of lane items, the weighted column widths, the slots of a
// column and the parallel group box with one row per member. Each placer
// brings its own constants.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/screen/screen.hpp"
#include "design/layout/anchors.hpp"
#include "design/layout/lanes.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// Views into the screen, which must outlive them.
struct ScreenMaps {
  // Unit id -> unit; of two units with one id the later is found.
  std::unordered_map<std::string_view, const quarn_core::screen::Unit*> units;
  // Group id -> group, kind exactly "parallel"; the later of two ids wins.
  std::unordered_map<std::string_view, const quarn_core::screen::Group*> parallel;
  // Member unit id -> its parallel group's id, the last listing group winning
  // as in `place_lanes`; also the router's alias map, so a link to a member
  // attaches to the group's box.
  AliasMap members;

  [[nodiscard]] const quarn_core::screen::Unit* unit(std::string_view id) const;
};

[[nodiscard]] ScreenMaps screen_maps(const quarn_core::screen::Screen& screen);

// A unit card, or a parallel box when `parallel` is set (key = group id).
struct LaneItem {
  std::string key;
  bool parallel = false;
};

// Lane index -> its items, in the order their first units appear; only lanes
// that received an item are present, so iteration gives the columns.
using Columns = std::map<std::uint64_t, std::vector<LaneItem>>;

// Walks the units in document order, skipping ids in `skip`; a unit stands
// for its group when it is a member, and a key is placed once, where its
// first unit is. A key without a lane goes to lane 0.
[[nodiscard]] Columns columns_of(const quarn_core::screen::Screen& screen, const ScreenMaps& maps,
                                 const LaneMap& lanes,
                                 const std::unordered_set<std::string_view>& skip = {});

// Every column's width: the usable width less the gaps, shared by weight
// (the weight sum counts as at least 1).
[[nodiscard]] std::vector<double> column_widths(const std::vector<double>& weights, double usable,
                                                double gap);

// The stacked slots of a column of `count` items; unrounded.
struct Slots {
  double first_top = 0.0;
  double gap = 0.0;
  double height = 0.0;

  Slots(double first_top, double gap, double usable_height, std::size_t count);
  [[nodiscard]] double top(std::size_t i) const {
    return first_top + static_cast<double>(i) * (height + gap);
  }
};

// One item's place: its column's left and width, its slot's top and height.
struct Slot {
  double x0 = 0.0;
  double cw = 0.0;
  double top = 0.0;
  double sh = 0.0;
};

// A card of the (unrounded) size w x h centred in the slot, stored rounded.
[[nodiscard]] Rect centred_card(const Slot& slot, double w, double h);

// Appends a node for the unit with that rect and its anchors under the id.
void put_card(ScreenLayout& out, AnchorMap& anchors, const quarn_core::screen::Unit& unit,
              std::string_view style, const Rect& rect);

struct BoxStyle {
  double header = 0.0;       // above the first row
  double below = 0.0;        // under the last row
  double row_gap = 0.0;
  double row_min = 0.0;      // row height bounds
  double row_max = 0.0;
  double row_margin = 0.0;   // the row is this much narrower than the column
  double row_min_width = 0.0;
  double header_inset = 0.0; // header lines inside the box's sides
  std::string_view default_note;
};

// A parallel group's box in the slot: one row per member naming a unit,
// repeats kept, whichever group the unit is keyed by. Appends the rows as
// nodes, then the group; the rows' anchors go under the member ids and the
// box's, at its header points, under the group id.
void put_parallel_box(ScreenLayout& out, AnchorMap& anchors, const ScreenMaps& maps,
                      const quarn_core::screen::Group& group, const Slot& slot,
                      const BoxStyle& style);

// A link end beginning with "@" names something outside the screen.
[[nodiscard]] bool is_outside_end(std::string_view id);

}  // namespace quarn_design::layout
