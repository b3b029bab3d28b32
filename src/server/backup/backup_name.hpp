#pragma once
// Backup files are named "project-YYYYmmdd-HHMMSS-<kind>[-<n>].quarn.zip": the
// local time the package was made, why, and a counter when one second saw
// more than one backup of that kind.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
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
  std::uint32_t counter = 1;  // 1 when the name has none

  friend bool operator==(const BackupName&, const BackupName&) = default;
};

// The time, kind and counter a backup file name encodes, or nothing for any
// other name (wrong shape or digit count, an unknown kind word, an empty or
// non-decimal counter, a date or time that does not exist).
[[nodiscard]] std::optional<BackupName> parse_backup_name(std::string_view name);

// The kind of a file-name word, lower case only.
[[nodiscard]] std::optional<BackupKind> kind_from_word(std::string_view word);

// "project-<local YYYYmmdd-HHMMSS of now>-<word>.quarn.zip", without counter.
[[nodiscard]] std::string backup_file_name(
    BackupKind kind, const quarn_core::Clock& clock = quarn_core::system_clock());

// `plain` (a name from backup_file_name) with "-<counter>" before its ending.
[[nodiscard]] std::string counted_backup_name(std::string_view plain, std::uint32_t counter);

}  // namespace halvane::backup
