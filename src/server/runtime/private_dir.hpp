#pragma once
// A folder in a place other local users can write to (the temporary folder),
// made safe to use under a name they can guess.

#include <filesystem>

#include "core/error.hpp"

namespace halvane::runtime {

// Creates `dir` with mode 0700 unless it exists, then accepts it only when it
// is a directory itself (not a link to one) owned by this process's user.
[[nodiscard]] quarn_core::Status make_private_dir(const std::filesystem::path& dir);

// <temporary folder>/halvane-hist-fallback-<pid>
[[nodiscard]] std::filesystem::path history_fallback_dir();

}  // namespace halvane::runtime
