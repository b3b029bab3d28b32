/*
 * Rounds by scaling up with a table power of ten, rounding to a whole number and dividing back.
 */
#include "core/rounding.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace quarn_core {

namespace {
constexpr std::array<double, 16> kPowersOfTen = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
}  // namespace

double round_places(double v, int places) noexcept {
  // The clamp keeps the index inside the table: 20 places act as 15.
  const double scale = kPowersOfTen[static_cast<std::size_t>(std::clamp(places, 0, 15))];
  const double scaled = v * scale;
  if (!std::isfinite(scaled)) return v;
  return std::round(scaled) / scale;
}

}  // namespace quarn_core
