/*
 * Sends a buffer to a descriptor, moving past each partial write; the caller gets no sign of an
 * early stop.
 */
#include "server/logging/write_all.hpp"

#include <cerrno>

#include <unistd.h>

namespace halvane::logging {

void write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace halvane::logging
