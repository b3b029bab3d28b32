#pragma once
// The scheduled-backup loop of a data directory.

#include <filesystem>

#include "server/http/async.hpp"

namespace halvane::backup {

// Runs until its task is aborted. Backups are not built yet: the loop has
// nothing to do and ends at once.
quarn_core::Async<void> schedule_loop(std::filesystem::path data_dir);

}  // namespace halvane::backup
