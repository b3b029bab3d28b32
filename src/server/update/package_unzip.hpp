#pragma once
// Unpacking a release package in-process: Unix modes and symbolic links are
// kept, and a package with any entry (or link) that would land outside the
// target folder, or whose name or link target holds a NUL byte, is refused
// before anything is written. Files stream from the archive to the disk, so
// memory stays flat whatever an entry's size. Blocking.

#include <filesystem>

#include "core/error.hpp"

namespace halvane::update {

// "解开安装包失败：包里有不安全的路径（{}）" for an unsafe entry, else the
// context "解开安装包失败" over the archive's error.
[[nodiscard]] quarn_core::Status unzip_package(const std::filesystem::path& package,
                                               const std::filesystem::path& into);

}  // namespace halvane::update
