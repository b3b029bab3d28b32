#pragma once
// Whole-file reads with the errno of a failure kept for the caller's message.

#include <expected>
#include <filesystem>
#include <string>

namespace halvane::os {

// The file's bytes, or the errno of the failing open or read.
[[nodiscard]] std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace halvane::os
