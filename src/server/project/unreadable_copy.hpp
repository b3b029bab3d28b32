#pragma once
// Keeps the bytes of a file that could not be read back before its owner
// replaces it with defaults, so that nothing a user wrote is lost silently.

#include <filesystem>
#include <functional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace halvane::project {

using WarningSink = std::function<void(const std::string& message)>;

// Copies `path` to "<name>.bad-<YYYYmmdd-HHMMSS>" in the same folder (local
// time of `clock`), adding "-1", "-2" … while a copy of that name exists; an
// existing copy is never overwritten. Logs one warning naming both paths
// (target halvane::project) and returns the copy's path.
[[nodiscard]] quarn_core::Result<std::filesystem::path> keep_unreadable_copy(
    const std::filesystem::path& path, const quarn_core::Clock& clock);

// The same, with the warning handed to `warn` instead of the log.
[[nodiscard]] quarn_core::Result<std::filesystem::path> keep_unreadable_copy(
    const std::filesystem::path& path, const quarn_core::Clock& clock, const WarningSink& warn);

}  // namespace halvane::project
