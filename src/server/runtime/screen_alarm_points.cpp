/*
 * Builds lookup tables from one screen so that alarms can be matched without walking its points
 * again. A single visit sends points with a missing or blank tag to one list and the rest to
 * another, which is then sorted by tag and indexed by runs. The lookups rely on that sorting and
 * change nothing.
 */
#include "server/runtime/screen_alarm_points.hpp"

#include <algorithm>

#include "core/text/white_space.hpp"

namespace halvane::runtime {

ScreenAlarmPoints::ScreenAlarmPoints(const quarn_core::screen::Screen& screen)
    : screen_id_(screen.id) {
  screen.visit_points([&](const quarn_core::screen::PointWithOwnerRef& p) {
    const std::string_view tag =
        p.point.tag ? quarn_core::text::trim(*p.point.tag) : std::string_view();
    if (tag.empty()) {
      untagged_.push_back(p.point.id);
      return;
    }
    std::string_view owner_id = p.owner_id;
    std::string_view owner_name = p.owner_name;
    // A link's owner is named in a buffer the visit reuses.
    if (owner_id.starts_with("link_")) {
      // Each string has its own allocation, so views into it stay valid when the vector grows,
      // even for short strings stored inline.
      owner_id = *link_names_.emplace_back(std::make_unique<std::string>(owner_id));
      owner_name = *link_names_.emplace_back(std::make_unique<std::string>(owner_name));
    }
    bound_.push_back({tag, p.point.id, owner_id, owner_name});
  });
  std::ranges::stable_sort(bound_, {}, &Bound::tag);
  for (std::uint32_t i = 0; i < bound_.size();) {
    std::uint32_t end = i + 1;
    while (end < bound_.size() && bound_[end].tag == bound_[i].tag) ++end;
    // Stores start and length: sorted tags A, A, B give A {0, 2} and B {2, 1}.
    runs_.emplace(bound_[i].tag, std::pair{i, end - i});
    i = end;
  }
  std::ranges::sort(untagged_);
  for (const auto& unit : screen.units) units_.emplace_back(unit.id, unit.name);
  std::ranges::stable_sort(units_, {}, &std::pair<std::string_view, std::string_view>::first);
}

std::span<const ScreenAlarmPoints::Bound> ScreenAlarmPoints::bound_to(std::string_view tag) const {
  const auto run = runs_.find(tag);
  if (run == runs_.end()) return {};
  return std::span(bound_).subspan(run->second.first, run->second.second);
}

bool ScreenAlarmPoints::is_untagged(std::string_view point_id) const {
  return !untagged_.empty() && std::ranges::binary_search(untagged_, point_id);
}

const std::string_view* ScreenAlarmPoints::unit_name(std::string_view unit_id) const {
  // Lands on the first of several equal ids, which the stable sort left in document order.
  const auto it = std::ranges::lower_bound(units_, unit_id, {},
                                           &std::pair<std::string_view, std::string_view>::first);
  return it != units_.end() && it->first == unit_id ? &it->second : nullptr;
}

}  // namespace halvane::runtime
