#pragma once
// How much of the disk the data directory's parts take. Blocking file work
// that never fails: whatever cannot be read counts 0, and symbolic links are
// never followed, so a link to a large folder elsewhere adds nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace halvane::backup {

// A regular file's size, a folder's regular files at any depth; 0 for
// anything else or anything that cannot be read.
[[nodiscard]] std::uint64_t dir_size(const std::filesystem::path& path);

// The regular files directly in `folder` whose names begin with `prefix`
// (bytes compared), so a database with its companion files.
[[nodiscard]] std::uint64_t dir_size_with_prefix(const std::filesystem::path& folder,
                                                 std::string_view prefix);

struct DiskSpace {
  std::uint64_t free_bytes = 0;  // available to unprivileged users
  std::uint64_t total_bytes = 0;
};

// The file system that holds `path`; nothing when it cannot be asked.
[[nodiscard]] std::optional<DiskSpace> disk_space(const std::filesystem::path& path);

}  // namespace halvane::backup
