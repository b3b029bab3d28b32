/*
 * Reads whole files into strings through raw descriptors. Two of the readers share one loop that
 * hands back a bare errno, so each decides what a missing file means before the number becomes an
 * Error. The size-limited reader runs its own loop, because it opens without blocking, checks the
 * type and counts bytes against a limit while reading.
 */
#include "core/fs/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>

#include "core/async/loop_thread.hpp"
#include "core/os/os_error.hpp"

namespace quarn_core::fs {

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
  // Only a hint: when the status call fails or the size is 0, nothing is reserved and the loop
  // still collects whatever the reads return.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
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

quarn_core::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto bytes = read_all(path);
  if (!bytes) return std::unexpected(quarn_core::os::error(bytes.error()));
  return std::move(*bytes);
}

quarn_core::Result<std::optional<std::string>> read_file_if_present(
    const std::filesystem::path& path) {
  auto bytes = read_all(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Other errors, such as EACCES, stay failures, so an unreadable file is not taken for an absent
  // one.
  if (bytes.error() == ENOENT || bytes.error() == ENOTDIR) return std::optional<std::string>();
  return std::unexpected(quarn_core::os::error(bytes.error()));
}

quarn_core::Result<std::string> read_regular_file_at_most(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes) {
  quarn_core::assert_not_on_loop("file read");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(quarn_core::os::error(errno));
  // Closes the descriptor on every return below. The returned error is built before this
  // destructor runs, so it still sees the errno of the failing call.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(quarn_core::os::error(errno));
  if (!S_ISREG(st.st_mode)) return quarn_core::fail(quarn_core::ErrorKind::not_found, "不是普通文件");
  const auto too_large = [&] {
    return quarn_core::fail(quarn_core::ErrorKind::too_large,
                            "文件超过 " + std::to_string(max_bytes) + " 字节");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // Reads to the end but never past `max_bytes + 1`, so a file that grew
  // since its status was taken is still refused without being loaded.
  const std::uint64_t limit = max_bytes + 1;
  std::string data;
  // The spare byte lets an unchanged file finish without growing the buffer: 10 bytes get room for
  // 11, one read takes 10 and the next returns 0.
  data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer means the file grew. With max_bytes 100 and 40 bytes at first, the buffer goes
    // from 41 to 101; once 101 bytes are in, the loop stops and the check below refuses.
    if (got == data.size()) {
      if (data.size() >= limit) break;
      data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, data.size() + 65536)));
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(quarn_core::os::error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return too_large();
  // Drops the unused tail, which is longer when the file shrank after its status was taken.
  data.resize(got);
  return data;
}

}  // namespace quarn_core::fs
