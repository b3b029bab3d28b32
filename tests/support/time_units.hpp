#pragma once
// Spans in milliseconds, the unit of the stored times.

#include <cstdint>

namespace halvane_test {

inline constexpr std::int64_t kSecMs = 1000;
inline constexpr std::int64_t kMinuteMs = 60 * kSecMs;
inline constexpr std::int64_t kHourMs = 60 * kMinuteMs;
inline constexpr std::int64_t kDayMs = 24 * kHourMs;

}  // namespace halvane_test
