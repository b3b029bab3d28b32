/*
 * Decides whether the daily automatic backup should start, as a pure calculation on the settings
 * and one reading of the local time. The decision takes cheap refusals first: switched off,
 * unreadable time, too early in the day. It then compares dates as text, and only for a failed run
 * recorded today does it turn both times into epoch milliseconds to measure the wait. Nothing is
 * stored between calls, so the caller has to record each run for the next decision to see it.
 */
#include "server/backup/backup_due.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/text/white_space.hpp"

namespace halvane::backup {
namespace {

constexpr std::int64_t kRetryAfterMs = 30 * 60 * 1000;
constexpr std::uint32_t kAttemptsPerDay = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `pos`.
std::optional<int> fixed_digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// One or two digits from `pos`, moving it on.
std::optional<int> short_number(std::string_view s, std::size_t& pos) {
  // At most two digits are taken and `pos` stays put on failure. A third digit is left unread, so
  // "123:00" stops at '3' and fails the caller's test for ':'.
  std::size_t end = pos;
  while (end < s.size() && end - pos < 2 && is_digit(s[end])) ++end;
  if (end == pos) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < end; ++i) v = v * 10 + (s[i] - '0');
  pos = end;
  return v;
}

// The calendar conversion is specified only for a valid year and month, so rfc3339_epoch_ms runs
// valid_date first; epoch_ms_of relies on its LocalTime holding a real date.
std::int64_t days_of(int year, int month, int day) {
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

bool valid_date(int year, int month, int day) {
  return std::chrono::year_month_day{std::chrono::year(year),
                                     std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day))}
      .ok();
}

std::int64_t epoch_ms_of(const quarn_core::LocalTime& t) {
  // Subtracting the offset turns wall time into UTC, which lets the result be compared with a
  // recorded time written under another offset.
  const std::int64_t seconds = days_of(t.year, t.month, t.day) * 86'400 + t.hour * 3'600 +
                               t.minute * 60 + t.second - t.utc_offset_sec;
  return seconds * 1'000 + t.millisecond;
}

}  // namespace

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
  const std::string_view s = quarn_core::text::trim_white_space(text);
  std::size_t pos = 0;
  // A single digit is the whole number, not the first of two: "8:5" reads as 08:05.
  const auto hour = short_number(s, pos);
  if (!hour || pos >= s.size() || s[pos] != ':') return std::nullopt;
  ++pos;
  const auto minute = short_number(s, pos);
  if (!minute || pos != s.size() || *hour > 23 || *minute > 59) return std::nullopt;
  return TimeOfDay{*hour, *minute};
}

std::optional<std::int64_t> rfc3339_epoch_ms(std::string_view s) {
  const auto year = fixed_digits(s, 0, 4);
  const auto month = fixed_digits(s, 5, 2);
  const auto day = fixed_digits(s, 8, 2);
  const auto hour = fixed_digits(s, 11, 2);
  const auto minute = fixed_digits(s, 14, 2);
  const auto second = fixed_digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The seconds were read from positions 17 and 18, so the text has at least 19 characters and
  // these indexes are in range.
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!valid_date(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits after the third are checked but dropped, so ".1239" gives 123 and a long fraction
      // cannot overflow.
      if (pos - start < 3) millis = millis * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to milliseconds: ".5" reads as 5, then becomes 50 and 500.
    for (std::size_t n = pos - start; n < 3; ++n) millis *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const auto oh = fixed_digits(s, pos + 1, 2);
    const auto om = fixed_digits(s, pos + 4, 2);
    // The colon is looked at only after the minutes behind it were read, which proves that its
    // index exists.
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3'600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second counts as the last second of its minute.
  const int sec = *second == 60 ? 59 : *second;
  // With "2026-01-05T08:00:00.5+08:00" the offset is 28,800 seconds, which brings 08:00 back to
  // midnight UTC: 1,767,571,200 seconds, or 1,767,571,200,500 ms.
  const std::int64_t seconds =
      days_of(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + sec - offset;
  return seconds * 1'000 + millis;
}

std::string local_date(const quarn_core::LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

bool backup_due(const BackupSettings& settings, const quarn_core::LocalTime& now) {
  if (!settings.enabled) return false;
  const auto at_time = parse_time_of_day(settings.time);
  if (!at_time) return false;
  // The configured minute itself counts as reached: for "8:30" the limit is 30,600 seconds, so
  // 08:29:59 is too early and 08:30:00 is not.
  if (now.hour * 3'600 + now.minute * 60 + now.second <
      at_time->hour * 3'600 + at_time->minute * 60)
    return false;
  const std::string today = local_date(now);
  if (!settings.last) return true;
  const LastRun& last = *settings.last;
  if (last.last_auto_ok_date == today) return false;
  // A record of another day, or one too short to hold a date, makes the backup due at once. The
  // attempt count and the wait below therefore apply only to a failure of today.
  if (last.at.size() < 10 || std::string_view(last.at).substr(0, 10) != today) return true;
  // Today's success was not the automatic backup (a manual one): run it now.
  if (last.ok) return true;
  if (last.attempts >= kAttemptsPerDay) return false;
  const auto at_ms = rfc3339_epoch_ms(last.at);
  // Without a readable time no wait can be measured, so the retry is immediate; the attempt limit
  // has already been applied.
  if (!at_ms) return true;
  // After a failure at 00:00:10, 00:30:09 is 1,799,000 ms later and still too soon, while 00:30:10
  // reaches 1,800,000. A clock set back gives a negative difference and also waits.
  return epoch_ms_of(now) - *at_ms >= kRetryAfterMs;
}

}  // namespace halvane::backup
