/*
 * Turns a rect into its sides and centre, rounding last so that no rounded value enters another
 * sum.
 */
#include "design/layout/anchors.hpp"

namespace quarn_design::layout {

Anchor anchor_of(const Rect& r) noexcept {
  return {.left = round1(r.x),
          .right = round1(r.x + r.w),
          .cx = round1(r.x + r.w / 2.0),
          .cy = round1(r.y + r.h / 2.0),
          .top = round1(r.y),
          .bottom = round1(r.y + r.h)};
}

}  // namespace quarn_design::layout
