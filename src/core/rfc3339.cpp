/*
 * One clock reading is split into whole milliseconds, which give the calendar fields, and a
 * nanosecond remainder, which gives the fraction; the formatter then joins the two without
 * checking that they agree.
 */
#include "core/rfc3339.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quarn_core {

std::string rfc3339_text(const LocalTime& t, std::uint32_t nanos) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day,
                                t.hour, t.minute, t.second);
  nanos %= 1'000'000'000U;
  if (nanos % 1'000'000U == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000U);
  } else if (nanos % 1'000U == 0) {
    out += fmt::format(".{:06}", nanos / 1'000U);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  // The sign is written apart, so the division works on the magnitude: -12600 s gives 210 minutes
  // and "-03:30".
  const long offset_min = std::labs(t.utc_offset_sec) / 60;
  out += fmt::format("{}{:02}:{:02}", t.utc_offset_sec < 0 ? '-' : '+', offset_min / 60,
                     offset_min % 60);
  return out;
}

std::string rfc3339_now(const Clock& clock) {
  constexpr std::int64_t kNsPerMs = 1'000'000;
  constexpr std::int64_t kNsPerSec = 1'000'000'000;
  const std::int64_t ns = clock.now_ns();
  // Floor division, so an instant before 1970 keeps a fraction in 0..1 s.
  std::int64_t ms = ns / kNsPerMs;
  if (ns % kNsPerMs < 0) --ms;
  std::int64_t frac = ns % kNsPerSec;
  // For -1 ns, ms is -1 and frac becomes 999,999,999, so both name the same instant.
  if (frac < 0) frac += kNsPerSec;
  return rfc3339_text(clock.local_time(ms), static_cast<std::uint32_t>(frac));
}

}  // namespace quarn_core
