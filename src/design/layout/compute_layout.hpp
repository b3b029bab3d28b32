#pragma once
// The layout of a screen: placement by archetype, edge routing and the
// geometry check. Pure; never fails, its findings are part of the result.

#include "core/screen/screen.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// Until the placers exist: the screen's archetype on an empty 0×0 stage with
// no boxes, bars, nodes, edges or terminals, no fallback note and a clean
// geometry report.
[[nodiscard]] ScreenLayout compute_layout(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::layout
