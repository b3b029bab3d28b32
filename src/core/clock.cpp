/*
 * Reads the wall and steady clocks and turns epoch milliseconds into local calendar fields, dates
 * and text. Functions given a Clock go through calendar_local_time, which yields nothing outside
 * years 0 to 9999, so each caller picks its own fallback. The process's time zone decides the
 * fields that SystemClock gives.
 */
#include "core/clock.hpp"

#include <fmt/format.h>

#include <iterator>
#include <time.h>

namespace quarn_core {

std::int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::now_ns() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Unaffected by changes to the system time, so intervals are measured with this and not with
// now_ms.
std::chrono::steady_clock::time_point SystemClock::monotonic() const {
  return std::chrono::steady_clock::now();
}

LocalTime SystemClock::local_time(std::int64_t epoch_ms) const { return local_time_of(epoch_ms); }

LocalTime local_time_of(std::int64_t epoch_ms) {
  std::int64_t secs = epoch_ms / 1000;
  std::int64_t ms = epoch_ms % 1000;
  // Division truncates toward zero, so an instant before 1970 is moved to the second below: -1 ms
  // gives 0 s and -1 ms, then -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime lt;
  // tm counts years from 1900 and months from 0; the weekday stays as tm has it, with Sunday as 0.
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.millisecond = static_cast<int>(ms);
  lt.weekday = tm.tm_wday;
  lt.utc_offset_sec = tm.tm_gmtoff;
  return lt;
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::string local_date_time_text(const LocalTime& t) {
  std::string out;
  write_local_date_time_text(t, out);
  return out;
}

// Replaces whatever `out` held, so one string can serve many calls.
void write_local_date_time_text(const LocalTime& t, std::string& out) {
  out.clear();
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month,
                 t.day, t.hour, t.minute, t.second);
}

namespace {
constexpr int kFirstCalendarYear = 0;
constexpr int kLastCalendarYear = 9999;

std::chrono::year_month_day date_of(const LocalTime& t) {
  return std::chrono::year_month_day{std::chrono::year{t.year},
                                     std::chrono::month{static_cast<unsigned>(t.month)},
                                     std::chrono::day{static_cast<unsigned>(t.day)}};
}
}  // namespace

std::optional<LocalTime> calendar_local_time(std::int64_t epoch_ms, const Clock& clock) {
  // 400,000 years either side lies far outside the calendar; a clock is
  // never handed an instant it might overflow on.
  constexpr std::int64_t kFarMs = 400'000LL * 366 * 86'400'000;
  if (epoch_ms > kFarMs || epoch_ms < -kFarMs) return std::nullopt;
  LocalTime t = clock.local_time(epoch_ms);
  // Tested on the local year, so near either end the zone offset decides.
  if (t.year < kFirstCalendarYear || t.year > kLastCalendarYear) return std::nullopt;
  return t;
}

// An instant outside the calendar is written as its plain millisecond number.
std::string format_local_ms(std::int64_t epoch_ms, const Clock& clock) {
  if (auto t = calendar_local_time(epoch_ms, clock)) return local_date_time_text(*t);
  return fmt::format("{}", epoch_ms);
}

// An instant outside the calendar gives the clock's current date, which the result doesn't reveal.
std::chrono::year_month_day local_date_of_ms(std::int64_t epoch_ms, const Clock& clock) {
  if (auto t = calendar_local_time(epoch_ms, clock)) return date_of(*t);
  return date_of(clock.local_now());
}

std::string date_text(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace quarn_core
