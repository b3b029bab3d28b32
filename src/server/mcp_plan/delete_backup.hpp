#pragma once
// The backup package a screen delete makes before it changes anything, shared
// by the delete endpoint and the apply of a delete plan.

#include <filesystem>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace halvane::mcp_plan {

// Writes a backup package of the project below `data_dir` and answers the
// package's file name. Tests put their own in.
using MakeBackup =
    std::function<quarn_core::Result<std::string>(const std::filesystem::path& data_dir)>;

// A `manual` package in the backup folder of the project's settings.
[[nodiscard]] quarn_core::Result<std::string> backup_before_delete(
    const std::filesystem::path& data_dir);

}  // namespace halvane::mcp_plan
