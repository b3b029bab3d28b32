#pragma once
// The production-line drawing: stations in one row, or two rows running in
// opposite directions, or, when the screen uses the upper, lower and main
// lanes, two branch rows on the left feeding a main row on the right.

#include <span>
#include <vector>

#include "core/screen/screen.hpp"
#include "design/layout/anchors.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// A band a row of stations is centred in.
struct Band {
  double x0 = 0.0;
  double y0 = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// One station per unit, in the given order, centred in the band; each node
// is appended with its anchors under the unit's id. Nothing for no units.
void layout_line_row(std::vector<LayoutNode>& nodes, AnchorMap& anchors,
                     std::span<const quarn_core::screen::Unit* const> units, const Band& band);

// Archetype "assembly" on the fixed stage, style "assembly_station"; edges
// and terminals routed over the stations; the geometry is left clean for the
// layout entry to fill. Pure; an empty screen gives no nodes.
[[nodiscard]] ScreenLayout layout_line(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::layout
