#pragma once
// The one routine that writes a whole file: the bytes go to a temporary file
// beside the target, are synced, and only then take the target's name, so a
// reader sees the old file or the new one and never a mixture.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace quarn_core::fs {

// Numbers temporary files and screen backups; each use takes the current
// value and moves it on in one step, so no two names in a process collide.
extern std::atomic<std::uint64_t> WRITE_COUNTER;

// Writes `data` to `target` through "<dir>/.<name>.<pid>.<counter>.tmp".
// `replace` true replaces any existing file; false creates the target only
// when nothing of that name exists and then returns false, changing nothing.
// A replaced file keeps its permission bits. A new file gets exactly
// `new_file_mode` when given (files holding secrets pass 0600), else 0666
// less the file-creation mask. Missing folders are never created.
[[nodiscard]] quarn_core::Result<bool> write_file_atomic(
    const std::filesystem::path& target, std::string_view data, bool replace,
    std::optional<mode_t> new_file_mode = std::nullopt);

// The two calls that make a write survive a power cut: the temporary file's
// bytes are synced before it takes the target's name, and the folder after,
// so that the new name is on disk too. Tests put their own in to watch that
// order; the program uses system_sync_calls.
struct SyncCalls {
  std::function<int(int fd)> sync_file;  // 0 or the errno
  std::function<void(const std::filesystem::path& dir)> sync_folder;
};
[[nodiscard]] const SyncCalls& system_sync_calls();

[[nodiscard]] quarn_core::Result<bool> write_file_atomic(
    const std::filesystem::path& target, std::string_view data, bool replace,
    std::optional<mode_t> new_file_mode, const SyncCalls& sync);

}  // namespace quarn_core::fs
