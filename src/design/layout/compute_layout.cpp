#include "design/layout/compute_layout.hpp"

namespace quarn_design::layout {

ScreenLayout compute_layout(const quarn_core::screen::Screen& screen) {
  ScreenLayout layout;
  layout.archetype = screen.archetype;
  return layout;
}

}  // namespace quarn_design::layout
