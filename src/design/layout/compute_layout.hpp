#pragma once
// The layout of a screen: placement by archetype, edge routing and the
// geometry check. Pure; never fails, its findings are part of the result.

#include "core/screen/screen.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// The placer by the exact archetype word ("process", "assembly", "bulk",
// "web", "electrical", "fleet", "batch", "portal"; any other word is drawn
// as a process with a fallback note), then the geometry check. Pure and
// stateless: safe to call from any thread.
[[nodiscard]] ScreenLayout compute_layout(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::layout
