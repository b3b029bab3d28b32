/*
 * Gives the rounded difference between a reading and its set point: 20.1234 against 20 gives
 * 0.123, and 19.5 gives -0.5, negative below the set point.
 */
#include "collect/realtime/point_delta.hpp"

#include <cmath>

#include "core/rounding.hpp"

namespace quarn_collect::realtime {

std::optional<double> point_delta(const std::optional<PointValue>& value, PointQuality quality,
                                  std::optional<double> sp) {
  if (quality != PointQuality::good || !sp || !value) return std::nullopt;
  const double* v = value->if_number();
  if (v == nullptr || !std::isfinite(*v)) return std::nullopt;
  return quarn_core::round_places(*v - *sp, 3);
}

}  // namespace quarn_collect::realtime
