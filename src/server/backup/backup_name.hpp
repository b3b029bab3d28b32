#pragma once
// Backup files are named "project-YYYYmmdd-HHMMSS-<kind>.quarn.zip": the local
// time the package was made and why.

#include <compare>
#include <optional>
#include <string_view>

#include "core/backup/words.hpp"
#include "core/clock.hpp"

namespace halvane::backup {

using quarn_core::backup::BackupKind;

struct BackupName {
  // The date and wall-clock time only: a name holds no weekday, zone or
  // milliseconds, which keep their defaults.
  quarn_core::LocalTime at{};
  BackupKind kind{};

  friend bool operator==(const BackupName&, const BackupName&) = default;
};

// The time and kind a backup file name encodes, or nothing for any other name
// (wrong shape or digit count, an unknown kind word, a date or time that does
// not exist).
[[nodiscard]] std::optional<BackupName> parse_backup_name(std::string_view name);

}  // namespace halvane::backup
