#pragma once
// The geometry report of a finished layout: cards leaving the stage and cards
// overlapping each other are errors, cards too small to read are warnings.
// Only nodes are examined; nothing is moved.

#include "design/layout/geometry_check.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// Bound errors in node order, then overlap errors for every pair i < j in
// pair order; small-card warnings in node order. The right and bottom border
// allow one pixel, overlaps of up to 1.5 px either way are tolerated, and the
// pair pass is quadratic by design (no spatial index).
[[nodiscard]] GeometryCheck check_geometry(const ScreenLayout& layout);

}  // namespace quarn_design::layout
