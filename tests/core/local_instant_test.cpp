// The instant of a local date and minute across clock changes, with the zone
// set per case.

#include "core/local_instant.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/time_zone.hpp"

namespace {

using namespace std::chrono;

// Epoch ms of a UTC date-time.
std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h, int mi) {
  // Pure calendar arithmetic from the epoch with no zone involved, so the expected values stay the
  // same whichever zone a case sets.
  const sys_days date = year(y) / month(mo) / day(d);
  return duration_cast<milliseconds>(date.time_since_epoch() + hours(h) + minutes(mi)).count();
}

TEST(LocalInstant, OnceTwiceOrSkippedWallClockTimes) {
  // In Berlin 02:30 on 27 October comes twice, at 00:30 and 01:30 UTC, and the first is expected.
  // For minute 1470 the hour 24 is held at 23 and the remainder 30 is kept: 23:30 in Shanghai,
  // 15:30 UTC.
  const struct {
    const char* name;
    const char* zone;
    year_month_day date;
    std::uint32_t minute;
    std::int64_t expected;
  } cases[] = {
      {"plain day", "Asia/Shanghai", 2024y / 3 / 11, 8 * 60, utc_ms(2024, 3, 11, 0, 0)},
      {"skipped in spring is read as UTC", "Europe/Berlin", 2024y / 3 / 31, 2 * 60 + 30,
       utc_ms(2024, 3, 31, 2, 30)},
      {"doubled in autumn is the earlier", "Europe/Berlin", 2024y / 10 / 27, 2 * 60 + 30,
       utc_ms(2024, 10, 27, 0, 30)},
      {"doubled, west of UTC", "America/New_York", 2024y / 11 / 3, 60 + 30,
       utc_ms(2024, 11, 3, 5, 30)},
      {"skipped, west of UTC", "America/New_York", 2024y / 3 / 10, 2 * 60 + 30,
       utc_ms(2024, 3, 10, 2, 30)},
      {"next to a change but not in it", "Europe/Berlin", 2024y / 3 / 31, 3 * 60,
       utc_ms(2024, 3, 31, 1, 0)},
      {"minute 1440 stays on the date at 23:00", "Asia/Shanghai", 2024y / 3 / 11, 1440,
       utc_ms(2024, 3, 11, 15, 0)},
      {"minute 1470 keeps its minute of the hour", "Asia/Shanghai", 2024y / 3 / 11, 1470,
       utc_ms(2024, 3, 11, 15, 30)},
  };
  halvane_test::ScopedTimeZone tz("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the call, which is given a date and a minute but no zone.
    tz.set(c.zone);
    EXPECT_EQ(quarn_core::local_instant_ms(c.date, c.minute), c.expected);
  }
}

}  // namespace
