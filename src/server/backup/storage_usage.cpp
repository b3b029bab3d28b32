/*
 * Adds up file sizes and asks the file system for its free and total space, taking failures as
 * error codes. The public functions first assert that they are off the event loop, since they
 * block on the disk.
 */
#include "server/backup/storage_usage.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <system_error>

#include "core/async/loop_thread.hpp"

namespace halvane::backup {
namespace fs = std::filesystem;

namespace {

std::uint64_t size_below(const fs::path& path) {
  std::error_code ec;
  // symlink_status describes the link itself, so a link is neither file nor directory here and
  // counts 0.
  const auto status = fs::symlink_status(path, ec);
  if (ec) return 0;
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  if (!fs::is_directory(status)) return 0;
  std::uint64_t sum = 0;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the listing; what was added before it stays in the sum.
    if (ec) break;
    sum += size_below(it->path());
  }
  return sum;
}

}  // namespace

std::uint64_t dir_size(const fs::path& path) {
  quarn_core::assert_not_on_loop("directory listing");
  return size_below(path);
}

std::uint64_t dir_size_with_prefix(const fs::path& folder, std::string_view prefix) {
  quarn_core::assert_not_on_loop("directory listing");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t sum = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->path().filename().native().starts_with(prefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    sum += static_cast<std::uint64_t>(st.st_size);
  }
  return sum;
}

std::optional<DiskSpace> disk_space(const fs::path& path) {
  quarn_core::assert_not_on_loop("file-system query");
  // c_str() would end at the first NUL, and statvfs would then answer for a shorter path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in f_frsize units: 4096 with 1000 available blocks gives 4096000 free bytes.
  const auto block = static_cast<std::uint64_t>(st.f_frsize);
  return DiskSpace{.free_bytes = block * st.f_bavail, .total_bytes = block * st.f_blocks};
}

}  // namespace halvane::backup
