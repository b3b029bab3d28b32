/*
 * Builds daily log file names from a local date and reads the date back out of them. Dates become
 * day counts, so two of them can be compared by subtraction.
 */
#include "server/logging/log_files.hpp"

#include <chrono>

#include <fmt/format.h>

namespace halvane::logging {

namespace {

std::int64_t days_of(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Cannot overflow for the two- and four-character pieces passed in here.
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string log_date(const quarn_core::LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

std::string log_file_name(std::string_view date) {
  return fmt::format("{}{}{}", kLogFilePrefix, date, kLogFileSuffix);
}

std::int64_t day_number(const quarn_core::LocalTime& t) {
  return days_of(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
}

bool is_log_file_name(std::string_view file_name) {
  // The prefix ends in "-", which the suffix lacks, so the two cannot overlap and a match has at
  // least ten characters. The subtraction in dated_log_day relies on this.
  return file_name.starts_with(kLogFilePrefix) && file_name.ends_with(kLogFileSuffix);
}

std::optional<std::int64_t> dated_log_day(std::string_view file_name) {
  if (!is_log_file_name(file_name)) return std::nullopt;
  const std::string_view mid = file_name.substr(
      kLogFilePrefix.size(), file_name.size() - kLogFilePrefix.size() - kLogFileSuffix.size());
  if (mid.size() != 10 || mid[4] != '-' || mid[7] != '-') return std::nullopt;
  const auto y = digits(mid.substr(0, 4));
  const auto m = digits(mid.substr(5, 2));
  const auto d = digits(mid.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)},
                           day{static_cast<unsigned>(*d)}};
  // Digits alone would let 2026-02-30 through, which sys_days would turn into 2 March.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd}.time_since_epoch().count();
}

}  // namespace halvane::logging
