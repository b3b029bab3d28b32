#pragma once
// The fleet drawing: independent machines as zone columns of equal cards,
// one column per zone that holds units, no links drawn.

#include "core/screen/screen.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// Archetype "fleet" on the fixed stage: a counted zone box per group, cards
// group by group, no edges and no terminals; the geometry is left clean for
// the layout entry to fill. Pure.
[[nodiscard]] ScreenLayout layout_fleet(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::layout
