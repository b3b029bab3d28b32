#pragma once
// The word people read for why a package was made (backup lists, precheck
// summaries).

#include <string_view>

#include "core/backup/words.hpp"

namespace quarn_core::backup {

[[nodiscard]] constexpr std::string_view kind_label(BackupKind kind) {
  switch (kind) {
    case BackupKind::auto_:
      return "定时";
    case BackupKind::manual:
      return "手动";
    case BackupKind::preimport:
      return "导入前";
    case BackupKind::preupdate:
      return "升级前";
    case BackupKind::export_:
      return "导出";
  }
  return "";
}

}  // namespace quarn_core::backup
