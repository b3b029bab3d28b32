#include "core/fs/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/async/loop_thread.hpp"
#include "core/os/os_error.hpp"

namespace quarn_core::fs {

quarn_core::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  quarn_core::assert_not_on_loop("file read");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(quarn_core::os::error(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(quarn_core::os::error(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace quarn_core::fs
