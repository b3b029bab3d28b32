#pragma once
// Making a backup package of the whole project, the step a screen delete runs
// first. The facility does not exist yet, so the one in force always fails.

#include <filesystem>
#include <functional>

#include "core/error.hpp"

namespace halvane::backup {

// Writes a backup package of the project below `data_dir` and returns its path.
using MakeBackup =
    std::function<quarn_core::Result<std::filesystem::path>(const std::filesystem::path& data_dir)>;

// The backup in force: fails with "备份功能不可用".
[[nodiscard]] quarn_core::Result<std::filesystem::path> no_backup(
    const std::filesystem::path& data_dir);

}  // namespace halvane::backup
