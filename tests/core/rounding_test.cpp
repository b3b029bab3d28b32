/*
 * Checks decimal rounding with a table of value, places and result, and then with NaN and the
 * infinities.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/rounding.hpp"

namespace {

using quarn_core::round_places;

TEST(RoundPlaces, HalvesGoAwayFromZero) {
  // For example, 0.12345 at 4 places lies halfway between 0.1234 and 0.1235 and goes to 0.1235.
  const struct {
    double in;
    int places;
    double out;
  } rows[] = {
      {0.00005, 4, 0.0001},   {-0.00005, 4, -0.0001}, {0.12345, 4, 0.1235},
      {-0.12345, 4, -0.1235}, {1.5, 0, 2.0},          {-2.5, 0, -3.0},
      {1.508333, 2, 1.51},    {0.025138, 3, 0.025},   {90.0, 1, 90.0},
      {1e300, 4, 1e300},  // too large to scale: unchanged
      {0.123, -1, 0.0},       {0.5, 99, 0.5},
  };
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(round_places(r.in, r.places), r.out) << r.in;
}

TEST(RoundPlaces, NonFiniteValuesComeBackUnchanged) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // NaN does not equal itself, so `EXPECT_EQ` would fail here.
  EXPECT_TRUE(std::isnan(round_places(std::nan(""), 2)));
  EXPECT_EQ(round_places(kInf, 2), kInf);
  EXPECT_EQ(round_places(-kInf, 2), -kInf);
}

}  // namespace
