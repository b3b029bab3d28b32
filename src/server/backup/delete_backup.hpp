#pragma once
// The backup package a screen delete makes before it changes anything, shared
// by the delete endpoint and the apply of a delete plan. The state holds one;
// tests put in their own to stand in for a full disk or a slow package.

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "server/backup/manifest.hpp"

namespace halvane::backup {

struct BackupCaches;

class DeleteBackup {
 public:
  virtual ~DeleteBackup() = default;
  // Writes a backup package of the project below `data_dir` and answers the
  // package's file name. Blocking.
  [[nodiscard]] virtual quarn_core::Result<std::string> make(
      const std::filesystem::path& data_dir) const = 0;
  // The same for the delete of `screen`, which the package names so that it
  // is kept apart from the manual backups a person makes.
  [[nodiscard]] virtual quarn_core::Result<std::string> make(
      const std::filesystem::path& data_dir, const DeletedScreen& screen) const {
    (void)screen;
    return make(data_dir);
  }
};

// A `manual` package in the backup folder of the project's settings; with a
// screen, one that names it and is kept for 30 days (make_backup through
// `caches`).
[[nodiscard]] quarn_core::Result<std::string> backup_before_delete(
    BackupCaches& caches, const std::filesystem::path& data_dir);
[[nodiscard]] quarn_core::Result<std::string> backup_before_delete(
    BackupCaches& caches, const std::filesystem::path& data_dir, const DeletedScreen& screen);

// The backup that writes backup_before_delete's package through `caches`
// (the state's, shared with its other backups).
[[nodiscard]] std::shared_ptr<const DeleteBackup> package_delete_backup(
    std::shared_ptr<BackupCaches> caches);

}  // namespace halvane::backup
