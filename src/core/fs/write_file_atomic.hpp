#pragma once
// The one routine that writes a whole file: the bytes go to a temporary file
// beside the target, are synced, and only then take the target's name, so a
// reader sees the old file or the new one and never a mixture.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn_core::fs {

// Numbers temporary files and screen backups; each use takes the current
// value and moves it on in one step, so no two names in a process collide.
extern std::atomic<std::uint64_t> WRITE_COUNTER;

// Writes `data` to `target` through "<dir>/.<name>.<pid>.<counter>.tmp"
// (a link at that name makes the write fail).
// `replace` true replaces any existing file; false creates the target only
// when nothing of that name exists and then returns false, changing nothing.
// A replaced file keeps its permission bits. A new file gets exactly
// `new_file_mode` when given, else 0666 less the file-creation mask. Missing
// folders are never created.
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

// Permission bits the written file has whatever stood at the target before.
// The temporary file takes them before its first byte, so the file never has
// other bits, also when it replaces a wider one (secrets force 0600).
struct ForcedMode {
  mode_t bits;
};

// Where a failed write stopped: at the temporary file (open, mode, write or
// sync; the target is as it was) or when the file took the target's name.
enum class WriteStep { temporary_file, target };

struct WriteFailure {
  WriteStep step;
  std::filesystem::path path;  // the temporary file, or the target
  quarn_core::Error cause;     // the operating system's error
  std::string message;         // the writer's own words, naming `path`
  // `message` over `cause`, the error the other overloads return.
  [[nodiscard]] quarn_core::Error error() const;
};

// The same write with forced bits. Its temporary file is created
// exclusively: anything already at that name (a planted file, hard link or
// symbolic link) makes the write fail and is left alone. The failure says
// which step failed, for callers that word the two cases apart.
[[nodiscard]] std::expected<bool, WriteFailure> write_file_atomic(
    const std::filesystem::path& target, std::string_view data, bool replace, ForcedMode mode,
    const SyncCalls& sync = system_sync_calls());

}  // namespace quarn_core::fs
