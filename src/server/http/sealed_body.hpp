#pragma once
// A reply body's bytes copied once into an in-memory file sealed against any
// change of content or size, so that replies can hand the socket its pages by
// reference (sendfile) instead of copying the bytes into every socket buffer.
// The seal is what makes that safe: pages still queued in a socket when the
// body is dropped or a newer one made can never change under it.

#include <cstddef>
#include <memory>
#include <string_view>

namespace halvane::http {

class SealedBody {
 public:
  // Null when the system gives no such file (no memfd, no sealing, out of
  // memory): the caller sends the bytes themselves.
  static std::unique_ptr<const SealedBody> of(std::string_view bytes);
  ~SealedBody();
  SealedBody(const SealedBody&) = delete;
  SealedBody& operator=(const SealedBody&) = delete;

  // Open while the body lives; the bytes are at offset 0.
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  SealedBody(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::size_t size_;
};

}  // namespace halvane::http
