#include "server/mcp_plan/delete_backup.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "server/backup/backup_store.hpp"

namespace halvane::mcp_plan {

quarn_core::Result<std::string> backup_before_delete(const std::filesystem::path& data_dir) {
  auto made = backup::make_backup(data_dir, backup::BackupKind::manual);
  // This runs on a blocking-pool thread, which outlives OpenSSL's clean-up at
  // exit; its per-thread state would be lost there, so free it now.
  OPENSSL_thread_stop();
  if (!made) return std::unexpected(std::move(made.error()));
  // A manual backup is never skipped; a missing name would be a fault of the store.
  if (!made->file) return quarn_core::fail("备份未写出文件");
  return std::move(*made->file);
}

}  // namespace halvane::mcp_plan
