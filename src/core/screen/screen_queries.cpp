/*
 * Answers questions about all points of a screen. Collecting and counting bound points go through
 * visit_points and so share its order; the plain total adds up vector sizes instead.
 */
#include <cstddef>
#include <vector>

#include "core/screen/screen.hpp"
#include "core/text/white_space.hpp"

namespace quarn_core::screen {

namespace {

std::size_t count_points(const Screen& s) {
  std::size_t n = 0;
  for (const Unit& u : s.units) n += u.points.size();
  for (const Link& l : s.links) n += l.points.size();
  return n;
}

}  // namespace

std::vector<PointWithOwner> Screen::collect_all_points() const {
  std::vector<PointWithOwner> out;
  out.reserve(count_points(*this));
  // The copy has to be made inside the callback, because a link's id and name are views into
  // buffers that the next link overwrites.
  visit_points([&out](const PointWithOwnerRef& e) { out.push_back(e.to_owned()); });
  return out;
}

ScreenSummary Screen::summary() const {
  return {.id = id,
          .title = title,
          .subtitle = subtitle,
          .archetype = archetype,
          .unit_count = units.size(),
          .point_count = count_points(*this),
          .theme = canvas.theme};
}

std::size_t Screen::bound_point_count() const {
  std::size_t n = 0;
  visit_points([&n](const PointWithOwnerRef& e) {
    if (e.point.tag && !text::trim(*e.point.tag).empty()) ++n;
  });
  return n;
}

}  // namespace quarn_core::screen
