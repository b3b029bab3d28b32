#pragma once
// Keeps the bytes of a file that could not be read back before its owner
// replaces it with defaults, so that nothing a user wrote is lost silently.

#include <filesystem>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/warn_sink.hpp"

namespace quarn_core::fs {

// Copies `path` to "<name>.bad-<YYYYmmdd-HHMMSS>" in the same folder (local
// time of `clock`), adding "-1", "-2" … while a copy of that name exists; an
// existing copy is never overwritten. Hands one warning naming both paths to
// `warn` under `log_target` and returns the copy's path.
[[nodiscard]] quarn_core::Result<std::filesystem::path> keep_unreadable_copy(
    const std::filesystem::path& path, const quarn_core::Clock& clock,
    std::string_view log_target, const quarn_core::WarnSink& warn);

}  // namespace quarn_core::fs
