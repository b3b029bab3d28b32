#pragma once
// The process-flow drawing: columns of equipment cards from left to right,
// one per lane of the flow, a parallel group as one box with a row per
// member, margins for outside ends and room below for return lines.

#include "core/screen/screen.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// Archetype "process" on the fixed stage, no zones and no bars, edges and
// terminals routed over the placed boxes; the geometry is left clean for
// the layout entry to fill. Pure; an empty screen gives no nodes.
[[nodiscard]] ScreenLayout layout_process(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::layout
