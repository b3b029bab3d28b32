/*
 * Turns an epoch time in milliseconds into local date and time fields. local_time adds the fixed
 * offset, splits the sum into whole days and a rest within the day, and passes the days to
 * civil_from_days.
 */
#include "support/manual_clock.hpp"

#include "core/saturating.hpp"

namespace halvane_test {

namespace {
// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Years count from 1 March, so a leap day comes last. For z = 0 this gives era 4, yoe 369, doy
  // 306 and mp 10, hence 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

quarn_core::LocalTime ManualClock::local_time(std::int64_t epoch_ms) const {
  const std::int64_t local_ms =
      quarn_core::saturating_add(epoch_ms, static_cast<std::int64_t>(offset_) * 1000);
  // Floored so that rem is not negative before 1970: -1 ms is day -1 with rem 86399999.
  const std::int64_t days = floor_div(local_ms, 86'400'000);
  const std::int64_t rem = local_ms - days * 86'400'000;
  quarn_core::LocalTime lt;
  civil_from_days(days, lt.year, lt.month, lt.day);
  lt.hour = static_cast<int>(rem / 3'600'000);
  lt.minute = static_cast<int>(rem / 60'000 % 60);
  lt.second = static_cast<int>(rem / 1000 % 60);
  lt.millisecond = static_cast<int>(rem % 1000);
  // Adding 11 keeps negative days in range: day 0 gives 4, day -1 gives 3.
  lt.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  lt.utc_offset_sec = offset_;
  return lt;
}

}  // namespace halvane_test
