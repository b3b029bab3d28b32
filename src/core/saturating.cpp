/*
 * The integer helpers let a compiler builtin compute the result and report overflow, and pick an
 * end of the range only then. The conversion from double tests the range before the cast, which
 * would be undefined outside it.
 */
#include "core/saturating.hpp"

#include <cmath>
#include <limits>

namespace quarn_core {

std::int64_t saturating_i64(double v) noexcept {
  constexpr double two_63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  // The largest int64 is 2^63 - 1, which a double cannot hold, so equality saturates here, while
  // -2^63 itself still casts.
  if (v >= two_63) return std::numeric_limits<std::int64_t>::max();
  if (v < -two_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return std::numeric_limits<std::uint64_t>::max();
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  // A zero operand cannot overflow, so equal signs mean a true product above the range.
  return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
}

}  // namespace quarn_core
