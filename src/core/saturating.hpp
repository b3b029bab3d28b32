#pragma once
// 64-bit integer arithmetic that stops at the ends of the range instead of
// overflowing: millisecond times and counts read from outside may be anything.

#include <cstdint>

namespace quarn_core {

// Truncation toward zero, saturating at the ends of the 64-bit range; NaN is 0.
[[nodiscard]] std::int64_t saturating_i64(double v) noexcept;

// a - b, saturating at the ends of the 64-bit range.
[[nodiscard]] std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept;

// a + b, saturating at the ends of the 64-bit range.
[[nodiscard]] std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;

// a + b for counts, stopping at the largest 64-bit unsigned value.
[[nodiscard]] std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) noexcept;

// a * b, saturating at the end the true product lies beyond.
[[nodiscard]] std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept;

}  // namespace quarn_core
