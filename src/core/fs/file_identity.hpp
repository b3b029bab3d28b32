#pragma once
// What tells one version of a file from another without reading it: a file
// replaced through a rename has a new inode, one written in place a new size
// or time, and the change time also moves when the times are set back by
// hand or the permissions change. Caches of decoded files keep a version by
// it and read the file again only when it differs.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

struct stat;

namespace quarn_core::fs {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// None unless a regular file stands at the path (links followed). One stat.
[[nodiscard]] std::optional<FileIdentity> identity_of(const std::filesystem::path& file);

// The identity held by a status already read.
[[nodiscard]] FileIdentity identity_of(const struct stat& st) noexcept;

// Whether a regular file stands at the path (links followed); an error reads as no.
[[nodiscard]] bool regular_file_at(const std::filesystem::path& file);

}  // namespace quarn_core::fs
