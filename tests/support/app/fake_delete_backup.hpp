#pragma once
// A screen delete's backup that runs the given function: a full disk, a slow
// package or a count of calls, in place of the real package.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "server/backup/delete_backup.hpp"

namespace halvane_test {

using BackupFn = std::function<quarn_core::Result<std::string>(const std::filesystem::path&)>;

class FakeDeleteBackup final : public halvane::backup::DeleteBackup {
 public:
  explicit FakeDeleteBackup(BackupFn make) : make_(std::move(make)) {}
  quarn_core::Result<std::string> make(const std::filesystem::path& data_dir) const override {
    return make_(data_dir);
  }

 private:
  BackupFn make_;
};

[[nodiscard]] inline std::shared_ptr<const halvane::backup::DeleteBackup> backup_by(BackupFn make) {
  return std::make_shared<FakeDeleteBackup>(std::move(make));
}

}  // namespace halvane_test
