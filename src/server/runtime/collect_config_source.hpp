#pragma once
// The collection settings as the start-up reads them from project/collect.json.

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "server/runtime/collect_settings.hpp"

namespace halvane::runtime {

// Reads and decodes the settings file and normalises what it holds.
[[nodiscard]] quarn_core::Result<CollectConfig> load_collect_config(
    const std::filesystem::path& path);

struct StartupCollectConfig {
  CollectConfig config;
  // The warning to log when the file was there but could not be used.
  std::optional<std::string> warning;
};

// The settings in force at start: the defaults, unchanged and silently, when
// the path is not a regular file; the defaults with a warning when it cannot
// be read, decoded or normalised; otherwise what the file holds. The file is
// never written here.
[[nodiscard]] StartupCollectConfig startup_collect_config(const std::filesystem::path& path);

}  // namespace halvane::runtime
