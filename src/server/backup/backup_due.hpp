#pragma once
// The daily decision of the automatic backup, from the settings and the local
// time alone: due once the configured time of day has passed, until one
// automatic backup of the day has succeeded; a failed one is tried again no
// sooner than 30 minutes after the last recorded attempt, three times a day
// at most.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "server/backup/backup_settings.hpp"

namespace halvane::backup {

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// "H:M" after trimming white space, one or two digits each, hour 0-23 and
// minute 0-59; nothing for anything else ("24:00", "8.30", "7:05pm").
[[nodiscard]] std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

// An RFC 3339 time ("2026-01-05T08:00:00.5+08:00", "...Z") as milliseconds
// since the epoch; nothing when it does not read.
[[nodiscard]] std::optional<std::int64_t> rfc3339_epoch_ms(std::string_view text);

// "%Y-%m-%d" of a local time.
[[nodiscard]] std::string local_date(const quarn_core::LocalTime& t);

// Whether the automatic backup should run now. Settings whose time does not
// read never make it due.
[[nodiscard]] bool backup_due(const BackupSettings& settings, const quarn_core::LocalTime& now);

}  // namespace halvane::backup
