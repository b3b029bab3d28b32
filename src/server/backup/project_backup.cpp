/*
 * Refuses each backup request with one fixed error, ignoring the folder given.
 */
#include "server/backup/project_backup.hpp"

namespace halvane::backup {

quarn_core::Result<std::filesystem::path> no_backup(const std::filesystem::path& /*data_dir*/) {
  return quarn_core::fail("备份功能不可用");
}

}  // namespace halvane::backup
