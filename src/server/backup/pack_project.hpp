#pragma once
// The current project as package bytes, for sending it to another instance:
// an export without databases, read whole and deleted at once.

#include <filesystem>
#include <string>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "server/backup/export_package.hpp"

namespace halvane::backup {

// Blocking: builds the package, reads it ("读取工程包 {} 失败" over the system
// error) and deletes the file whatever the read gave.
[[nodiscard]] quarn_core::Result<std::string> pack_project(const std::filesystem::path& data_dir,
                                                           const ExportOptions& options = {});

// pack_project on the blocking pool; a failure of the worker itself is an
// internal error with its text. The caller checks who may ask for it.
[[nodiscard]] quarn_core::Async<quarn_core::Result<std::string>> pack_project_task(
    std::filesystem::path data_dir);

}  // namespace halvane::backup
