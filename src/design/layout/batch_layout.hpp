#pragma once
// The batch drawing: the process drawing of everything but the CIP units,
// squeezed upwards over a lane of CIP cards at the bottom, with two utility
// header bars across the top.

#include "core/screen/screen.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// Makes room for the CIP lane: the band 72..606 of a process drawing mapped
// onto 102..444 (y' = round1((y - 72) * 342 / 534 + 102)) for cards, group
// boxes and their member rows, polyline points and terminals; heights scaled
// alike but kept at 66 for cards and rows, 120 for boxes; x and widths kept.
void squeeze_over_cip_lane(ScreenLayout& layout);

// Archetype "batch" on the fixed stage; cards restyled "batch_unit" (member
// rows of parallel boxes keep theirs). Links to a CIP unit draw nothing. The
// geometry is left clean for the layout entry to fill. Pure.
[[nodiscard]] ScreenLayout layout_batch(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::layout
