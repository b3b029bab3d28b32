#pragma once
// The server's names of core's whole-file reads (core/fs/read_file.hpp);
// a failure is the system's text of the failing open or read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace halvane::os {

// The file's bytes, or the errno text of the failing open or read (internal:
// a file the server needs and cannot read is its own failure).
[[nodiscard]] quarn_core::Result<std::string> read_file(const std::filesystem::path& path);

// The same, with nothing for a path that names no file (ENOENT, or ENOTDIR for
// a folder on the way that is a file).
[[nodiscard]] quarn_core::Result<std::optional<std::string>> read_file_if_present(
    const std::filesystem::path& path);

// The bytes of a regular file of at most `max_bytes`: the size is taken from
// the open file's status and at most `max_bytes + 1` bytes are read, so an
// oversized file is never loaded. Not a regular file: not_found; larger (also
// when it grew while read): too_large; a failing open or read: internal.
[[nodiscard]] quarn_core::Result<std::string> read_regular_file_at_most(
    const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace halvane::os
