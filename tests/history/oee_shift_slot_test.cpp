// Which shift an instant falls in, under Asia/Shanghai (UTC+8, no clock
// changes) so the expected instants are plain.

#include "history/oee_store/shift_slot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "core/oee/shift.hpp"
#include "support/manual_clock.hpp"
#include "support/time_zone.hpp"
#include "support/time_units.hpp"

namespace {

using quarn_core::oee::ShiftDef;
using quarn_history::oee_store::resolve_shift;
using quarn_history::oee_store::ShiftSlot;

using halvane_test::kHourMs;

// Epoch ms of a Shanghai wall-clock time.
std::int64_t cst_ms(int y, unsigned mo, unsigned d, int h, int mi) {
  using namespace std::chrono;
  // sys_days gives midnight UTC of the date, so the eight hours taken off at the end turn the wall
  // time into Shanghai's instant: 08:00 on 2024-03-11 becomes 00:00 UTC of the same day.
  const auto day_start = sys_days(year(y) / month(mo) / day(d));
  return duration_cast<milliseconds>(day_start.time_since_epoch() + hours(h) + minutes(mi))
             .count() -
         8 * kHourMs;
}

// The id is needed for the first field and again for the name, as in day and day班, so it is copied
// while the times are moved.
ShiftDef shift(std::string id, std::string start, std::string end) {
  return {id, id + "班", std::move(start), std::move(end)};
}

// resolve_shift takes no zone argument, so the zone has to be in place before a test body runs. As
// a member it is set when the fixture is built and held until the fixture is destroyed.
class ShiftSlotTest : public ::testing::Test {
 protected:
  halvane_test::ScopedTimeZone tz_{"Asia/Shanghai"};
};

// A slot includes its start and excludes its end, and its date is the day the shift began: 02:00
// on 11 March belongs to the night of 10 March and ends at 08:00. Outside the shifts the slot is
// unscheduled, dated by the instant itself and ending at the next midnight, even at 03:00 with a
// shift due at 08:00.
TEST_F(ShiftSlotTest, SlotsOfDayNightAndWholeDayShifts) {
  const std::vector<ShiftDef> day = {shift("day", "08:00", "20:00")};
  // An end earlier than the start falls on the following day.
  const std::vector<ShiftDef> night = {shift("night", "20:00", "08:00")};
  // Equal start and end mean a full 24 hours, not an empty shift.
  const std::vector<ShiftDef> whole = {shift("whole", "06:00", "06:00")};
  const std::vector<ShiftDef> night_then_day = {shift("night", "20:00", "08:00"),
                                                shift("day", "08:00", "20:00")};
  // Both cover 12:00 to 16:00, so at 13:00 the list order decides.
  const std::vector<ShiftDef> overlapping = {shift("a", "08:00", "16:00"),
                                             shift("b", "12:00", "20:00")};
  // The usable shift comes last, so an entry that cannot be parsed must be passed over without
  // ending the search. 24:00 is refused as an end, and bad3 is written with full-width characters.
  const std::vector<ShiftDef> bad_then_good = {
      shift("end24", "20:00", "24:00"), shift("bad1", "99:99", "08:00"),
      shift("bad2", "-1:00", "08:00"),  shift("bad3", "８:００", "20:00"),
      shift("night", "20:00", "08:00"),
  };
  const struct {
    const char* name;
    // Held by reference, so the lists above must outlive the table.
    const std::vector<ShiftDef>& shifts;
    std::int64_t at;
    ShiftSlot expected;
  } cases[] = {
      {"start belongs to the shift", day, cst_ms(2024, 3, 11, 8, 0),
       {"2024-03-11", "day", "day班", cst_ms(2024, 3, 11, 20, 0)}},
      {"last minute belongs to the shift", day, cst_ms(2024, 3, 11, 19, 59),
       {"2024-03-11", "day", "day班", cst_ms(2024, 3, 11, 20, 0)}},
      {"end does not", day, cst_ms(2024, 3, 11, 20, 0),
       {"2024-03-11", "unscheduled", "非排班时段", cst_ms(2024, 3, 12, 0, 0)}},
      {"before the only shift", day, cst_ms(2024, 3, 11, 3, 0),
       {"2024-03-11", "unscheduled", "非排班时段", cst_ms(2024, 3, 12, 0, 0)}},
      {"after the only shift", day, cst_ms(2024, 3, 11, 21, 0),
       {"2024-03-11", "unscheduled", "非排班时段", cst_ms(2024, 3, 12, 0, 0)}},
      {"night after midnight is the previous date", night, cst_ms(2024, 3, 11, 2, 0),
       {"2024-03-10", "night", "night班", cst_ms(2024, 3, 11, 8, 0)}},
      {"night before midnight ends the next day", night, cst_ms(2024, 3, 11, 21, 0),
       {"2024-03-11", "night", "night班", cst_ms(2024, 3, 12, 8, 0)}},
      {"night alone does not own its end", night, cst_ms(2024, 3, 11, 8, 0),
       {"2024-03-11", "unscheduled", "非排班时段", cst_ms(2024, 3, 12, 0, 0)}},
      {"night listed first leaves its end to the day", night_then_day, cst_ms(2024, 3, 11, 8, 0),
       {"2024-03-11", "day", "day班", cst_ms(2024, 3, 11, 20, 0)}},
      {"night over a month end", night, cst_ms(2024, 3, 1, 1, 0),
       {"2024-02-29", "night", "night班", cst_ms(2024, 3, 1, 8, 0)}},
      {"24-hour shift, one minute before its start", whole, cst_ms(2024, 3, 11, 5, 59),
       {"2024-03-10", "whole", "whole班", cst_ms(2024, 3, 11, 6, 0)}},
      {"24-hour shift at its start", whole, cst_ms(2024, 3, 11, 6, 0),
       {"2024-03-11", "whole", "whole班", cst_ms(2024, 3, 12, 6, 0)}},
      {"the first of two overlapping shifts wins", overlapping, cst_ms(2024, 3, 11, 13, 0),
       {"2024-03-11", "a", "a班", cst_ms(2024, 3, 11, 16, 0)}},
      {"unparsable times are skipped", bad_then_good, cst_ms(2024, 3, 11, 22, 0),
       {"2024-03-11", "night", "night班", cst_ms(2024, 3, 12, 8, 0)}},
      {"unparsable times are skipped by day too", bad_then_good, cst_ms(2024, 3, 11, 12, 0),
       {"2024-03-11", "unscheduled", "非排班时段", cst_ms(2024, 3, 12, 0, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_shift(c.at, c.shifts), c.expected);
  }
}

// 23:59 still gets the current date, and the slot ends one minute later at midnight.
TEST_F(ShiftSlotTest, NoShiftsGiveTheUnscheduledDay) {
  EXPECT_EQ(resolve_shift(cst_ms(2024, 3, 11, 23, 59), {}),
            (ShiftSlot{"2024-03-11", "unscheduled", "非排班时段", cst_ms(2024, 3, 12, 0, 0)}));
}

// The three instants fall back to the clock's 09:30, which lies in the day shift, so the slot ends
// at 20:00. The last of them is midnight UTC of year 10000, already 08:00 on that day in Shanghai.
TEST_F(ShiftSlotTest, AnInstantOutsideTheCalendarIsReadAsNow) {
  const halvane_test::ManualClock clock(cst_ms(2024, 3, 11, 9, 30));
  const std::vector<ShiftDef> day = {shift("day", "08:00", "20:00")};
  const ShiftSlot now_slot{"2024-03-11", "day", "day班", cst_ms(2024, 3, 11, 20, 0)};
  // Far past and far future; the year 10000 begins at 253,402,300,800,000 ms UTC.
  for (const std::int64_t at : {std::numeric_limits<std::int64_t>::max() / 2,
                                std::numeric_limits<std::int64_t>::min() / 2,
                                std::int64_t{253'402'300'800'000}}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(resolve_shift(at, day, clock), now_slot);
  }
}

}  // namespace
