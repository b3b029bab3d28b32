/*
 * Reduces a file's status to a value two readings can be compared by; the path overload hands its
 * result to the other one, so both build identities the same way.
 */
#include "core/fs/file_identity.hpp"

#include <sys/stat.h>

#include <system_error>

namespace quarn_core::fs {
namespace {

std::int64_t nanoseconds(const timespec& t) {
  // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::optional<FileIdentity> identity_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

FileIdentity identity_of(const struct stat& st) noexcept {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                      nanoseconds(st.st_ctim)};
}

bool regular_file_at(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec);
}

}  // namespace quarn_core::fs
