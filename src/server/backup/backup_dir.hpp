#pragma once
// Walking the backups directory: one backup package per step, straight from
// the open directory. Entries that are not backups, or whose metadata cannot
// be read, are passed over; the walk itself never fails.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/backup/backup_name.hpp"

namespace halvane::backup {

struct BackupDirEntry {
  std::string name{};          // the file name, invalid UTF-8 replaced by U+FFFD
  quarn_core::LocalTime at{};  // from the name
  BackupKind kind{};           // from the name
  std::uint32_t counter = 1;   // from the name
  std::string_view label{};
  std::uint64_t size = 0;  // of the entry itself, a link not followed
  // Local time to the second; none when it cannot be converted.
  std::optional<quarn_core::LocalTime> modified{};
};

class BackupDirReader {
 public:
  // Opens `dir` for reading; fails with the system's error text.
  [[nodiscard]] static quarn_core::Result<BackupDirReader> open(const std::filesystem::path& dir);

  BackupDirReader(BackupDirReader&&) noexcept;
  BackupDirReader& operator=(BackupDirReader&&) noexcept;
  ~BackupDirReader();

  // The next backup in the order the directory gives its entries; nothing at
  // the end (and from then on).
  [[nodiscard]] std::optional<BackupDirEntry> next();

 private:
  struct Impl;
  explicit BackupDirReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::backup
