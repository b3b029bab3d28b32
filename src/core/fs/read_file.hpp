#pragma once
// Whole-file reads: the one reader of the program (the server names it os::read_file).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace quarn_core::fs {

// The file's bytes, or the errno text of the failing open or read as the
// error's message. Blocks: not on a loop.
[[nodiscard]] quarn_core::Result<std::string> read_whole_file(const std::filesystem::path& path);

// The same, with nothing for a path that names no file (ENOENT, or ENOTDIR for
// a folder on the way that is a file).
[[nodiscard]] quarn_core::Result<std::optional<std::string>> read_file_if_present(
    const std::filesystem::path& path);

// The bytes of a regular file of at most `max_bytes`, for files that others
// put in place (a plugin folder, a page's files). The open never blocks, so a
// FIFO or a device waits for nobody; the type and size come from the open
// file's status and at most `max_bytes + 1` bytes are read, so an oversized or
// sparse file is never loaded. Not a regular file: not_found "不是普通文件";
// larger (also when it grew while read): too_large "文件超过 {} 字节"; a
// failing open or read: its errno text. Blocks: not on a loop.
[[nodiscard]] quarn_core::Result<std::string> read_regular_file_at_most(
    const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace quarn_core::fs
