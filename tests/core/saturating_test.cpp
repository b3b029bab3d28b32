/*
 * Checks the saturating helpers for 64-bit integers against tables of operands and exact results.
 * Each test walks its own table, and since EXPECT_EQ does not stop the loop, a failing row prints
 * its operands and the rows after it still run. The tables pair ordinary values with results that
 * land exactly on an end and results that pass it, so clamping too early shows up as well as
 * wrapping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/saturating.hpp"

namespace {

using quarn_core::saturating_i64;
using quarn_core::saturating_add;
using quarn_core::saturating_add_u64;
using quarn_core::saturating_mul;
using quarn_core::saturating_sub;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A double near 2^63 moves in steps of 1024, so kMax itself has no double. The input 2^63 must
// therefore stop at kMax, while the next double below it converts exactly to 9223372036854774784.
// -2^63 is kMin exactly, and NaN gives 0.
TEST(Saturating, DoubleToInt64TruncatesAndStopsAtTheEnds) {
  constexpr double kTwo63 = 9223372036854775808.0;
  const struct {
    double in;
    std::int64_t out;
  } rows[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {std::nan(""), 0},
      {kTwo63, kMax},
      {std::nextafter(kTwo63, 0.0), 9223372036854774784},
      {-kTwo63, kMin},
      {std::nextafter(-kTwo63, -1e300), kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
  };
  for (const auto& r : rows) EXPECT_EQ(saturating_i64(r.in), r.out) << r.in;
}

// Negating b and adding would overflow for b = kMin. 0 - kMin is 2^63, one past kMax, but -1 -
// kMin is exactly kMax.
TEST(Saturating, SubtractionStopsAtTheEnds) {
  const struct {
    std::int64_t a, b, out;
  } rows[] = {
      {5, 7, -2},
      {kMax, -1, kMax},
      {kMin, 1, kMin},
      {0, kMin, kMax},
      {-1, kMin, kMax},
      {kMax, kMax, 0},
      {kMin, kMax, kMin},
      {kMin + 1, 1, kMin},
  };
  for (const auto& r : rows) EXPECT_EQ(saturating_sub(r.a, r.b), r.out) << r.a << " - " << r.b;
}

TEST(Saturating, AdditionStopsAtTheEnds) {
  const struct {
    std::int64_t a, b, out;
  } rows[] = {
      {5, -7, -2},
      {kMax, 1, kMax},
      {kMax, kMax, kMax},
      {kMin, -1, kMin},
      {kMin, kMin, kMin},
      {kMax, kMin, -1},
      {kMax - 1, 1, kMax},
  };
  for (const auto& r : rows) EXPECT_EQ(saturating_add(r.a, r.b), r.out) << r.a << " + " << r.b;
}

// The sign of the true product picks the end, including kMin * -1.
TEST(Saturating, MultiplicationStopsAtTheEnds) {
  // 4611686018427387904 is 2^62: doubled it passes kMax by one, while its negative doubled is
  // exactly kMin.
  const struct {
    std::int64_t a, b, out;
  } rows[] = {
      {6, -7, -42},
      {kMax, 2, kMax},
      {kMax, -2, kMin},
      {kMin, -1, kMax},
      {kMin, 1, kMin},
      {-kMax, -2, kMax},
      {kMin, 0, 0},
      {4611686018427387904, 2, kMax},
      {-4611686018427387904, 2, kMin},
  };
  for (const auto& r : rows) EXPECT_EQ(saturating_mul(r.a, r.b), r.out) << r.a << " * " << r.b;
}

// Plain unsigned addition would wrap: kMost / 2 + 1 is 2^63, and twice that comes out as 0.
TEST(Saturating, CountAdditionStopsAtTheTop) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t a, b, out;
  } rows[] = {
      {0, 0, 0},
      {5, 7, 12},
      {kMost - 1, 1, kMost},
      {kMost, 1, kMost},
      {1, kMost, kMost},
      {kMost, kMost, kMost},
      {kMost / 2 + 1, kMost / 2 + 1, kMost},
  };
  for (const auto& r : rows) EXPECT_EQ(saturating_add_u64(r.a, r.b), r.out) << r.a << " + " << r.b;
}

}  // namespace
