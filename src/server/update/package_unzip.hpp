#pragma once
// Unpacking a release package in-process: Unix modes and symbolic links are
// kept, and a package with any entry (or link) that would land outside the
// target folder is refused before anything is written. Blocking.

#include <filesystem>

#include "core/error.hpp"

namespace halvane::update {

// "解开安装包失败：包里有不安全的路径（{}）" for an unsafe entry, else the
// context "解开安装包失败" over the archive's error.
[[nodiscard]] quarn_core::Status unzip_package(const std::filesystem::path& package,
                                               const std::filesystem::path& into);

}  // namespace halvane::update
