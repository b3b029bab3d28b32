// Local time texts and dates: the floor to seconds, the calendar's range, and
// the conversion through the machine's zone.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace std::chrono;
using quarn_core::date_text;
using quarn_core::format_local_ms;
using quarn_core::local_date_of_ms;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Sets TZ for one test and restores the old value after it.
class ZoneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because getenv's pointer may not outlive the setenv below. saved_ stays
    // empty when TZ was not set.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the changed TZ; TearDown does the same after putting the old one
    // back.
    tzset();
  }
  void TearDown() override {
    // A variable that was unset is removed again, since an empty TZ does not mean the same as
    // none.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

using LocalTimeInZone = ZoneFixture;

// Times before the epoch round down, not towards zero: -1 ms belongs to second -1, 07:59:59 local,
// and -1001 ms to second -2, 07:59:58.
TEST_F(LocalTimeInZone, TextsFloorToTheSecondAndLeaveTheCalendarAsMilliseconds) {
  const struct {
    std::int64_t ms;
    const char* text;
  } rows[] = {
      {0, "1970-01-01 08:00:00"},
      {-1, "1970-01-01 07:59:59"},
      {999, "1970-01-01 08:00:00"},
      {-1000, "1970-01-01 07:59:59"},
      {-1001, "1970-01-01 07:59:58"},
      {1'714'521'787'000, "2024-05-01 08:03:07"},
      {253'402'271'999'999, "9999-12-31 23:59:59"},  // the calendar's last second, local
      {253'402'272'000'000, "253402272000000"},      // one second on: the year 10000
      {kMax, "9223372036854775807"},
      {kMin, "-9223372036854775808"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_local_ms(r.ms), r.text) << r.ms;
}

TEST_F(LocalTimeInZone, DatesFollowTheLocalDayAndFallBackToToday) {
  EXPECT_EQ(date_text(local_date_of_ms(-1)), "1970-01-01");
  // Local midnight of 1970-01-01 is 8 hours before the epoch, so one millisecond earlier is still
  // the day before.
  EXPECT_EQ(date_text(local_date_of_ms(-8 * 3'600'000 - 1)), "1969-12-31");
  EXPECT_EQ(date_text(local_date_of_ms(1'710'086'400'000)), "2024-03-11");  // 00:00 local

  // The extremes fit no calendar date, so the answer is the clock's own day, which begins at
  // exactly this instant in local time.
  const halvane_test::ManualClock clock(1'710'086'400'000);
  EXPECT_EQ(local_date_of_ms(kMax, clock), year_month_day(2024y / March / 11d));
  EXPECT_EQ(local_date_of_ms(kMin, clock), year_month_day(2024y / March / 11d));
}

TEST(LocalTimeOnClock, ConvertsThroughTheGivenClock) {
  // The manual clock's fixed +8 h, whatever the machine's zone.
  const halvane_test::ManualClock clock;
  EXPECT_EQ(format_local_ms(0, clock), "1970-01-01 08:00:00");
  EXPECT_EQ(format_local_ms(-1, clock), "1970-01-01 07:59:59");
  EXPECT_EQ(format_local_ms(kMax, clock), "9223372036854775807");
  // 16 h plus the clock's 8 h is 24 h, the first instant of the next local day.
  EXPECT_EQ(date_text(local_date_of_ms(16 * 3'600'000, clock)), "1970-01-02");
}

TEST(DateText, WritesFourDigitYears) {
  EXPECT_EQ(date_text(year_month_day(year{7} / January / 2d)), "0007-01-02");
  EXPECT_EQ(date_text(year_month_day(2024y / December / 31d)), "2024-12-31");
}

}  // namespace
