#pragma once
// The backup package a screen delete makes before it changes anything, shared
// by the delete endpoint and the apply of a delete plan. The state holds one;
// tests put in their own to stand in for a full disk or a slow package.

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace halvane::backup {

class DeleteBackup {
 public:
  virtual ~DeleteBackup() = default;
  // Writes a backup package of the project below `data_dir` and answers the
  // package's file name. Blocking.
  [[nodiscard]] virtual quarn_core::Result<std::string> make(
      const std::filesystem::path& data_dir) const = 0;
};

// A `manual` package in the backup folder of the project's settings.
[[nodiscard]] quarn_core::Result<std::string> backup_before_delete(
    const std::filesystem::path& data_dir);

// The backup that writes backup_before_delete's package.
[[nodiscard]] std::shared_ptr<const DeleteBackup> package_delete_backup();

}  // namespace halvane::backup
