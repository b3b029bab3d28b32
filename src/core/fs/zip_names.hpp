#pragma once
// The entry names of a zip archive exactly as its central directory stores
// them. libzip hands names out as C strings with every NUL byte turned into a
// blank, which hides a NUL that our name checks refuse, so the directory that
// libzip has already accepted is walked again here for the raw bytes. Pure
// byte work over a reader; the descriptor form blocks on pread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn_core::fs {

// `length` bytes from `offset`; nothing when they cannot all be read.
using ReadAt = std::function<std::optional<std::string>(std::uint64_t offset, std::uint64_t length)>;

// The central directory is read whole; one larger than this gives nothing.
inline constexpr std::uint64_t kMaxZipDirectoryRead = 64ULL * 1024 * 1024;

// The names of the `count` entries of an archive of `size` bytes, in
// directory order (ZIP64 end records included). Nothing when the end record,
// the directory or its `count` entries are not where the end record says,
// e.g. an archive with bytes before its first entry, which libzip still
// reads: the caller then falls back on libzip's names.
[[nodiscard]] std::optional<std::vector<std::string>> stored_zip_names(const ReadAt& read_at,
                                                                       std::uint64_t size,
                                                                       std::uint64_t count);

// The same over an open regular file, read with pread (its offset is left alone).
[[nodiscard]] std::optional<std::vector<std::string>> stored_zip_names(int fd, std::uint64_t count);

}  // namespace quarn_core::fs
