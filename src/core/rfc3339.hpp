#pragma once
// Local time as RFC 3339 text with its offset from UTC, the form of package
// manifests and recorded backup runs: "2026-01-05T02:15:00.123+08:00".

#include <cstdint>
#include <string>

#include "core/clock.hpp"

namespace quarn_core {

// Date, "T", time, then a fraction only when `nanos` (0..999,999,999; the
// millisecond field of `t` is not read) is not zero: 3 digits for whole
// milliseconds, 6 for whole microseconds, else 9; then ±HH:MM (a zero offset
// is "+00:00", never "Z").
[[nodiscard]] std::string rfc3339_text(const LocalTime& t, std::uint32_t nanos);

// The clock's local time now, to the nanosecond the clock gives.
[[nodiscard]] std::string rfc3339_now(const Clock& clock);

}  // namespace quarn_core
