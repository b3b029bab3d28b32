#include "server/backup/delete_backup.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "core/not_null.hpp"
#include "server/backup/backup_store.hpp"

namespace halvane::backup {
namespace {

class PackageDeleteBackup final : public DeleteBackup {
 public:
  explicit PackageDeleteBackup(quarn_core::NotNull<std::shared_ptr<BackupCaches>> caches)
      : caches_(std::move(caches)) {}

  quarn_core::Result<std::string> make(const std::filesystem::path& data_dir) const override {
    return backup_before_delete(*caches_, data_dir);
  }
  quarn_core::Result<std::string> make(const std::filesystem::path& data_dir,
                                       const DeletedScreen& screen) const override {
    return backup_before_delete(*caches_, data_dir, screen);
  }

 private:
  quarn_core::NotNull<std::shared_ptr<BackupCaches>> caches_;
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

quarn_core::Result<std::string> backup_before_delete(BackupCaches& caches,
                                                     const std::filesystem::path& data_dir) {
  return made_file(make_backup(caches, data_dir, BackupKind::manual));
}

quarn_core::Result<std::string> backup_before_delete(BackupCaches& caches,
                                                     const std::filesystem::path& data_dir,
                                                     const DeletedScreen& screen) {
  return made_file(make_backup(caches, data_dir, BackupKind::manual, screen));
}

std::shared_ptr<const DeleteBackup> package_delete_backup(std::shared_ptr<BackupCaches> caches) {
  return std::make_shared<PackageDeleteBackup>(std::move(caches));
}

}  // namespace halvane::backup
