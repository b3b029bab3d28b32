/*
 * Places an instant on the local calendar and finds the shift that covers it. The instant becomes
 * a local date and a minute of the day, the shifts are tried in list order, and the first match
 * gives the slot its date, names and end instant. Where shifts overlap, the earlier one in the
 * list wins.
 */
#include "history/oee_store/shift_slot.hpp"

#include <algorithm>

#include "core/local_instant.hpp"

namespace quarn_history::oee_store {

namespace {

using quarn_core::oee::ShiftDef;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::uint32_t kLastMinuteOfDay = 1439;

struct LocalMinute {
  year_month_day date;
  std::uint32_t minute = 0;  // after local midnight, 0..1439
};

LocalMinute local_minute_of(std::int64_t ts_ms, const quarn_core::Clock& clock) {
  auto in_calendar = quarn_core::calendar_local_time(ts_ms, clock);
  const quarn_core::LocalTime t = in_calendar ? *in_calendar : clock.local_now();
  const year_month_day date{std::chrono::year(t.year),
                            std::chrono::month(static_cast<unsigned>(t.month)),
                            std::chrono::day(static_cast<unsigned>(t.day))};
  const auto minute = static_cast<std::uint32_t>(t.hour * 60 + t.minute);
  return {date, std::min(minute, kLastMinuteOfDay)};
}

// Goes through a day count, so month and year ends carry: 31 January plus 1 is 1 February.
year_month_day plus_days(year_month_day d, int n) { return year_month_day(sys_days(d) + days(n)); }

}  // namespace

ShiftSlot resolve_shift(std::int64_t ts_ms, const std::vector<ShiftDef>& shifts,
                        const quarn_core::Clock& clock) {
  const auto [today, m] = local_minute_of(ts_ms, clock);
  // Both offsets are days from today: date_shift picks the date the shift is filed under, end_day
  // the day it ends.
  const auto slot = [&](const ShiftDef& shift, int date_shift, int end_day,
                        std::uint32_t end_minute) {
    return ShiftSlot{quarn_core::date_text(plus_days(today, date_shift)), shift.id, shift.name,
                     quarn_core::local_instant_ms(plus_days(today, end_day), end_minute, clock)};
  };
  for (const ShiftDef& shift : shifts) {
    const auto s = ShiftDef::parse_hhmm(shift.start_time);
    const auto e = ShiftDef::parse_hhmm(shift.end_time);
    if (!s || !e) continue;
    // With 08:00 to 08:00, 07:30 still belongs to yesterday's shift and ends today at 08:00; 08:00
    // itself starts today's.
    if (*s == *e) return m < *s ? slot(shift, -1, 0, *s) : slot(shift, 0, 1, *s);
    if (*s < *e) {
      // The end minute is excluded, so a shift ending at 16:00 and one starting then never both
      // claim it.
      if (*s <= m && m < *e) return slot(shift, 0, 0, *e);
      continue;
    }
    // Only shifts over midnight get here. With 22:00 to 06:00, 23:00 is filed under today and ends
    // tomorrow at 06:00, while 05:00 is filed under yesterday and ends today at 06:00.
    if (m >= *s) return slot(shift, 0, 1, *e);
    if (m < *e) return slot(shift, -1, 0, *e);
  }
  return ShiftSlot{quarn_core::date_text(today), std::string(kUnscheduledShiftId),
                   std::string(kUnscheduledShiftName),
                   quarn_core::local_instant_ms(plus_days(today, 1), 0, clock)};
}

}  // namespace quarn_history::oee_store
