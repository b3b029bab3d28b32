#pragma once
// Paths as printed to a user or written into JSON and TOML: their bytes as
// text, each invalid UTF-8 sequence replaced by U+FFFD.

#include <filesystem>
#include <string>

#include "core/text/utf8.hpp"

namespace quarn_core::text {

[[nodiscard]] inline std::string path_text(const std::filesystem::path& p) {
  return quarn_core::text::to_utf8_lossy(p.native());
}

}  // namespace quarn_core::text
