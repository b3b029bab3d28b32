/*
 * Copies bytes into an anonymous in-memory file and seals it, so its content can no longer change;
 * a failed system call gives null.
 */
#include "server/http/sealed_body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace halvane::http {

std::unique_ptr<const SealedBody> SealedBody::of(std::string_view bytes) {
  const int fd = ::memfd_create("halvane-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    // write may take only part of the bytes, so the loop continues from what was accepted.
    done += static_cast<std::size_t>(n);
  }
  // Sealing must follow the last write, because F_SEAL_WRITE and F_SEAL_GROW would make the copy
  // fail.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<const SealedBody>(new SealedBody(fd, bytes.size()));
}

SealedBody::~SealedBody() { ::close(fd_); }

}  // namespace halvane::http
