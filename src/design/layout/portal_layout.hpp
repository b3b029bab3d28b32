#pragma once
// The portal drawing: one large card per subsystem, either in a centred grid
// or, when a unit is marked as the hub, with the hub in the middle, its
// suppliers in a left column and what it feeds in a right column.

#include <span>
#include <vector>

#include "core/screen/screen.hpp"
#include "design/layout/anchors.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// A side column of the hub form.
struct CardColumn {
  double top = 0.0;
  double length = 0.0;
  double width = 0.0;
  double left = 0.0;
};

// Stacks the units' cards top to bottom, centred in the column's band when
// they fit and from its top when they do not; each card's anchors go under
// its unit's id. Nothing for no units.
void place_card_column(std::vector<LayoutNode>& nodes, AnchorMap& anchors,
                       std::span<const quarn_core::screen::Unit* const> units,
                       const CardColumn& column);

// Archetype "portal" on the fixed stage; the hub form adds the two counted
// column boxes. Edges and terminals are routed over the cards; the geometry
// is left clean for the layout entry to fill. Pure.
[[nodiscard]] ScreenLayout layout_portal(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::layout
