#pragma once
// A line drawing turned into a continuous web: every station restyled and
// one axis bar along each row of stations.

#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

// Archetype "web", no fallback note, style "web_station"; rows are taken in
// the order their first station appears, stations whose centres lie within
// 24 px of a row's (rounded) centre spanning it, so a station may span two.
void adjust_for_web(ScreenLayout& layout);

}  // namespace quarn_design::layout
