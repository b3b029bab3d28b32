#pragma once
// Time as production code sees it. Code that needs the time takes a Clock so
// tests can move time by hand.

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace quarn_core {

// Broken-down local time with the zone offset in force at that instant.
struct LocalTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 4;        // 0 = Sunday
  long utc_offset_sec = 0;

  // By calendar and wall-clock fields first, so times of one zone sort in order.
  friend auto operator<=>(const LocalTime&, const LocalTime&) = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, milliseconds since the Unix epoch.
  [[nodiscard]] virtual std::int64_t now_ms() const = 0;
  // Wall time, nanoseconds since the Unix epoch, for names and salts that two
  // readings within one millisecond must not share.
  [[nodiscard]] virtual std::int64_t now_ns() const = 0;
  // Monotonic time for intervals and time-outs.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  // The local time of a wall instant (default: now).
  [[nodiscard]] virtual LocalTime local_time(std::int64_t epoch_ms) const = 0;
  [[nodiscard]] LocalTime local_now() const { return local_time(now_ms()); }
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() const override;
  [[nodiscard]] std::int64_t now_ns() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic() const override;
  [[nodiscard]] LocalTime local_time(std::int64_t epoch_ms) const override;
};

// The process-wide system clock, for callers that are handed no other.
const Clock& system_clock();

// Local time through the C library's time zone rules.
LocalTime local_time_of(std::int64_t epoch_ms);

// "%Y-%m-%d %H:%M:%S" of a broken-down local time.
[[nodiscard]] std::string local_date_time_text(const LocalTime& t);
// The same written over `out`, which keeps its room.
void write_local_date_time_text(const LocalTime& t, std::string& out);

// The calendar the stores write covers the years 0000 to 9999, so every date
// text has four digits. Seconds are taken by floor division, so -1 ms is the
// last second before the epoch.

// The local time of `epoch_ms` on `clock`, or nothing when its year falls
// outside 0000..9999.
[[nodiscard]] std::optional<LocalTime> calendar_local_time(std::int64_t epoch_ms,
                                                           const Clock& clock);

// "%Y-%m-%d %H:%M:%S" of `epoch_ms` in the local time of `clock`, or the
// decimal milliseconds when the instant lies outside the calendar.
[[nodiscard]] std::string format_local_ms(std::int64_t epoch_ms,
                                          const Clock& clock = system_clock());

// The local calendar date of `epoch_ms` on `clock`; an instant outside the
// calendar gives today's date on that clock.
[[nodiscard]] std::chrono::year_month_day local_date_of_ms(
    std::int64_t epoch_ms, const Clock& clock = system_clock());

// "%Y-%m-%d" of a date.
[[nodiscard]] std::string date_text(std::chrono::year_month_day date);

}  // namespace quarn_core
