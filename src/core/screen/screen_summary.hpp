#pragma once
// One line of a screen list: what the screen list endpoint, the prototype
// import and the assistant's screen listing show of a screen.

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"

namespace quarn_core::screen {

struct ScreenSummary {
  std::string id;  // the screen's id; screen lists are sorted by it
  std::string title;
  std::string subtitle;
  std::string archetype;  // as stored, known to the catalogue or not
  std::uint64_t unit_count = 0;
  std::uint64_t point_count = 0;  // unit points and link points together
  std::string theme;

  friend bool operator==(const ScreenSummary&, const ScreenSummary&) = default;
};

// Every key is always written, in this order.
constexpr auto record_table(std::type_identity<ScreenSummary>) {
  namespace r = record;
  using R = ScreenSummary;
  return r::table<R>("ScreenSummary", r::required("id", &R::id), r::required("title", &R::title),
                     r::required("subtitle", &R::subtitle), r::required("archetype", &R::archetype),
                     r::required("unit_count", &R::unit_count),
                     r::required("point_count", &R::point_count), r::required("theme", &R::theme));
}

}  // namespace quarn_core::screen
