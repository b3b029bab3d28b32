#pragma once
// Backup files are named "project-YYYYmmdd-HHMMSS-<kind>.quarn.zip": the local
// time the package was made and why.

#include <compare>
#include <optional>
#include <string_view>

#include "core/backup/words.hpp"

namespace halvane::backup {

using quarn_core::backup::BackupKind;

// A local calendar date and wall-clock time, without a zone.
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;

  friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

struct BackupName {
  LocalDateTime at{};
  BackupKind kind{};

  friend bool operator==(const BackupName&, const BackupName&) = default;
};

// The time and kind a backup file name encodes, or nothing for any other name
// (wrong shape or digit count, an unknown kind word, a date or time that does
// not exist).
[[nodiscard]] std::optional<BackupName> parse_backup_name(std::string_view name);

}  // namespace halvane::backup
