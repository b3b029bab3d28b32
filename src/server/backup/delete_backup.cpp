#include "server/backup/delete_backup.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "server/backup/backup_store.hpp"

namespace halvane::backup {
namespace {

class PackageDeleteBackup final : public DeleteBackup {
 public:
  quarn_core::Result<std::string> make(const std::filesystem::path& data_dir) const override {
    return backup_before_delete(data_dir);
  }
  quarn_core::Result<std::string> make(const std::filesystem::path& data_dir,
                                       const DeletedScreen& screen) const override {
    return backup_before_delete(data_dir, screen);
  }
};

quarn_core::Result<std::string> made_file(quarn_core::Result<BackupOutcome> made) {
  // This runs on a blocking-pool thread, which outlives OpenSSL's clean-up at
  // exit; its per-thread state would be lost there, so free it now.
  OPENSSL_thread_stop();
  if (!made) return std::unexpected(std::move(made.error()));
  // A manual backup is never skipped; a missing name would be a fault of the store.
  if (!made->file) return quarn_core::fail("备份未写出文件");
  return std::move(*made->file);
}

}  // namespace

quarn_core::Result<std::string> backup_before_delete(const std::filesystem::path& data_dir) {
  return made_file(make_backup(data_dir, BackupKind::manual));
}

quarn_core::Result<std::string> backup_before_delete(const std::filesystem::path& data_dir,
                                                     const DeletedScreen& screen) {
  return made_file(make_backup(data_dir, BackupKind::manual, screen));
}

std::shared_ptr<const DeleteBackup> package_delete_backup() {
  return std::make_shared<PackageDeleteBackup>();
}

}  // namespace halvane::backup
