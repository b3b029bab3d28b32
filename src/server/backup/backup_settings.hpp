#pragma once
// `backup.json` in the data directory: the daily automatic backup, how many
// automatic backups to keep, where backups go, and the last recorded run.
// Blocking file work with no lock of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "server/backup/last_run.hpp"

namespace halvane::backup {

struct BackupSettings {
  bool enabled = true;
  std::string time = "00:00";        // local "HH:MM" after which the daily backup is due
  std::uint32_t keep = 7;            // automatic backups kept
  std::optional<std::string> dir{};  // the backup folder; see backup_folder
  std::optional<LastRun> last{};

  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};

// Every key optional; `dir` and `last` take null and are written as null
// when absent.
constexpr auto record_table(std::type_identity<BackupSettings>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = BackupSettings;
  return r::table<R>("BackupSettings", r::defaulted("enabled", &R::enabled),
                     r::defaulted("time", &R::time), r::defaulted("keep", &R::keep),
                     r::optional_defaulted("dir", &R::dir).write(W::always),
                     r::optional_defaulted("last", &R::last).write(W::always));
}

[[nodiscard]] std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// The settings in force. Never fails: a missing or unreadable file is the
// defaults; one that does not decode is the defaults after a warning.
[[nodiscard]] BackupSettings load_settings(const std::filesystem::path& data_dir);

// Replaces `backup.json` whole, creating the data directory first. A file in
// place that does not decode is first kept beside itself as
// "backup.json.bad-<YYYYmmdd-HHMMSS>" (local time of `clock`).
[[nodiscard]] quarn_core::Status save_settings(
    const std::filesystem::path& data_dir, const BackupSettings& settings,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// The trimmed `dir` when it is not blank, else `backups` in the data directory.
[[nodiscard]] std::filesystem::path backup_folder(const std::filesystem::path& data_dir,
                                                  const BackupSettings& settings);

}  // namespace halvane::backup
