#pragma once
// A live point's distance from its set point.

#include <optional>

#include "collect/realtime/screen_live.hpp"

namespace quarn_collect::realtime {

// value − sp rounded to 3 decimals, half away from zero; none unless the value
// is a finite number of good quality and the set point is known.
[[nodiscard]] std::optional<double> point_delta(const std::optional<PointValue>& value,
                                                PointQuality quality, std::optional<double> sp);

}  // namespace quarn_collect::realtime
