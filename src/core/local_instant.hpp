#pragma once
// The instant of a local wall-clock time: the way back from a date and a
// minute of the day to epoch milliseconds.

#include <chrono>
#include <cstdint>

#include "core/clock.hpp"

namespace quarn_core {

// Epoch ms of `minute` (minutes after midnight; the hour is capped at 23) on
// `date` in the local time of `clock`. A time that occurs twice is its
// earlier instant; one skipped by a clock change is read as UTC.
[[nodiscard]] std::int64_t local_instant_ms(std::chrono::year_month_day date,
                                            std::uint32_t minute,
                                            const Clock& clock = system_clock());

}  // namespace quarn_core
