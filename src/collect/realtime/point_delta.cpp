#include "collect/realtime/point_delta.hpp"

#include <cmath>

namespace quarn_collect::realtime {

std::optional<double> point_delta(const std::optional<PointValue>& value, PointQuality quality,
                                  std::optional<double> sp) {
  if (quality != PointQuality::good || !sp || !value) return std::nullopt;
  const double* v = value->if_number();
  if (v == nullptr || !std::isfinite(*v)) return std::nullopt;
  return std::round((*v - *sp) * 1000.0) / 1000.0;  // std::round halves away from zero
}

}  // namespace quarn_collect::realtime
