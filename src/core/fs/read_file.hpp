#pragma once
// Whole-file reads for the libraries (the server keeps its own in os/).

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace quarn_core::fs {

// The file's bytes, or the errno text of the failing open or read as the
// error's message. Blocks: not on a loop.
[[nodiscard]] quarn_core::Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quarn_core::fs
