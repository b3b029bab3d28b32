#pragma once
// What marking a snapshot with the active alarms reads of its screen: the
// tagged points by trimmed tag, the ids of the untagged ones and the units'
// names. It depends on the screen's document alone, so the runtime keeps one
// per document of its collected screens and a pass only matches the alarms
// against it. Views into the screen it was made from, which must outlive it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/screen/screen.hpp"

namespace halvane::runtime {

class ScreenAlarmPoints {
 public:
  struct Bound {
    std::string_view tag;  // trimmed, never empty
    std::string_view point_id;
    std::string_view owner_id;
    std::string_view owner_name;
  };

  explicit ScreenAlarmPoints(const quarn_core::screen::Screen& screen);
  ScreenAlarmPoints(const ScreenAlarmPoints&) = delete;
  ScreenAlarmPoints& operator=(const ScreenAlarmPoints&) = delete;

  [[nodiscard]] std::string_view screen_id() const noexcept { return screen_id_; }
  // The points bound to `tag`, in visit order.
  [[nodiscard]] std::span<const Bound> bound_to(std::string_view tag) const;
  [[nodiscard]] bool has_untagged() const noexcept { return !untagged_.empty(); }
  [[nodiscard]] bool is_untagged(std::string_view point_id) const;
  // The name of the first unit of that id, null when none has it.
  [[nodiscard]] const std::string_view* unit_name(std::string_view unit_id) const;

 private:
  std::string_view screen_id_;
  std::vector<Bound> bound_;                  // by tag, visit order within a tag
  // Each tag's run of bound_: a pass looks up every alarm on every screen.
  std::unordered_map<std::string_view, std::pair<std::uint32_t, std::uint32_t>> runs_;
  std::vector<std::string_view> untagged_;    // sorted
  std::vector<std::pair<std::string_view, std::string_view>> units_;  // by id, first kept
  std::vector<std::unique_ptr<std::string>> link_names_;  // link owners' ids and names
};

// The runtime's kept maps: one per screen of the collected set, beside the
// document it views, replaced when the cache gives another document.
struct AlarmPointsCache {
  std::vector<std::pair<std::shared_ptr<const quarn_core::screen::Screen>,
                        std::shared_ptr<const ScreenAlarmPoints>>>
      screens;
};

}  // namespace halvane::runtime
