#pragma once
// The limit check of one screen point: whether its value lies above its upper
// or below its lower limit, and the alarm line that says so.

#include <optional>

#include "collect/realtime/screen_live.hpp"
#include "core/screen/point_with_owner.hpp"

namespace quarn_collect::realtime {

// The violation of `entry`'s limits by `value`, or none: none under a stopped
// owner, for a value that is not a finite number, and within the limits
// (which are exclusive). Above `hi` wins over below `lo`.
[[nodiscard]] std::optional<LiveAlarm> limit_text(
    const quarn_core::screen::PointWithOwnerRef& entry, const std::optional<PointValue>& value);
[[nodiscard]] std::optional<LiveAlarm> limit_text(const quarn_core::screen::PointWithOwner& entry,
                                                  const std::optional<PointValue>& value);

}  // namespace quarn_collect::realtime
