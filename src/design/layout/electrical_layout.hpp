#pragma once
// The electrical single-line drawing: columns of equipment along the power
// flow under bus bars, one bar per run of neighbouring columns at one voltage
// (or all without one), parallel groups as boxes, breakers on smaller cards,
// and auxiliary units in a lane of their own under the unit feeding each.

#include <ranges>
#include <vector>

#include "core/screen/screen.hpp"
#include "design/layout/anchors.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// The units drawn in the auxiliary lane, lazily and in document order: role
// exactly "aux" and not listed by a parallel group (`members` maps member
// ids to their group). A view over both arguments: they must outlive it.
[[nodiscard]] inline auto aux_lane_units(const std::vector<quarn_core::screen::Unit>& units,
                                         const AliasMap& members) {
  return units | std::views::filter([&members](const quarn_core::screen::Unit& u) {
           return u.role == "aux" && !members.contains(u.id);
         });
}

// Archetype "electrical" on the fixed stage, no zones; nodes are the
// columns' cards and rows, then the auxiliary cards. Edges and terminals are
// routed over the placed boxes; the geometry is left clean for the layout
// entry to fill. Pure. An auxiliary card that finds no free place in its row
// stays at the right limit, overlapping, for the geometry check to report.
[[nodiscard]] ScreenLayout layout_electrical(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::layout
