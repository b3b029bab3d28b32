#include "core/local_instant.hpp"

#include <algorithm>
#include <optional>

namespace quarn_core {

namespace {

constexpr std::int64_t kMsPerSec = 1000;
constexpr std::int64_t kSecPerDay = 86'400;

long offset_at(std::int64_t epoch_sec, const Clock& clock) {
  return clock.local_time(epoch_sec * kMsPerSec).utc_offset_sec;
}

}  // namespace

std::int64_t local_instant_ms(std::chrono::year_month_day date, std::uint32_t minute,
                              const Clock& clock) {
  const std::uint32_t hour = std::min<std::uint32_t>(minute / 60, 23);
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The wall-clock time read as if it were UTC (timegm's answer, without
  // going through struct tm).
  const std::int64_t wall = days * kSecPerDay + hour * 3600 + (minute % 60) * 60;

  // The offsets in force a day either side cover both sides of a clock
  // change; a candidate counts only when its own offset maps it back to the
  // wall time. Unlike mktime, this never guesses a DST flag.
  const long candidates[] = {offset_at(wall - kSecPerDay, clock),
                             offset_at(wall + kSecPerDay, clock)};
  std::optional<std::int64_t> earliest;
  for (const long off : candidates) {
    const std::int64_t t = wall - off;
    if (offset_at(t, clock) != off) continue;
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest.value_or(wall) * kMsPerSec;
}

}  // namespace quarn_core
