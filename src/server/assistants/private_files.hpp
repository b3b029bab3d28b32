#pragma once
// Writing an assistant's files: a backup copy before a change and the new
// file itself, both readable by their owner only from the moment they exist
// (assistant configurations may hold tokens). Neither creates a folder.
// Blocking: callers on a loop use run_blocking.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace halvane::assistants {

// A copy of the regular file `path` beside it, `<file name>.quarn-bak-<seconds
// since 1970>` (`config` for a name that is missing or not UTF-8), with "-2",
// "-3", … appended when that name is taken: a backup never replaces another.
// Created exclusively with mode 0600. None for a path that is not a regular
// file.
[[nodiscard]] quarn_core::Result<std::optional<std::filesystem::path>> backup_config_file(
    const std::filesystem::path& path, const quarn_core::Clock& clock = quarn_core::system_clock());

// The atomic write with mode 0600 forced on its temporary file, so neither a
// new nor a replaced file is ever readable by others.
[[nodiscard]] quarn_core::Status write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

}  // namespace halvane::assistants
