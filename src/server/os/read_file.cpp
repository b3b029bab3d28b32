#include "server/os/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <string_view>

#include "core/async/loop_thread.hpp"
#include "core/fs/read_file.hpp"
#include "server/os/os_error.hpp"

namespace halvane::os {
namespace {

// The bytes, or the errno of the failing call.
std::expected<std::string, int> read_all(const std::filesystem::path& path) {
  quarn_core::assert_not_on_loop("file read");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  // Sized once from the file's length: a megabyte read in steps would be
  // copied over again at every growth. The loop still reads to the end.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

quarn_core::Result<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_all(path);
  if (!bytes) return std::unexpected(error(bytes.error()));
  return std::move(*bytes);
}

quarn_core::Result<std::optional<std::string>> read_file_if_present(
    const std::filesystem::path& path) {
  auto bytes = read_all(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == ENOENT || bytes.error() == ENOTDIR) return std::optional<std::string>();
  return std::unexpected(error(bytes.error()));
}

quarn_core::Result<std::string> read_regular_file_at_most(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes) {
  return quarn_core::fs::read_regular_file_at_most(path, max_bytes);
}

}  // namespace halvane::os
