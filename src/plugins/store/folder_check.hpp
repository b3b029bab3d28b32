#pragma once
// The whole check of a plugin folder before it is installed, and the scan of
// the installed plugins. Both block on file work and never fail: every
// problem becomes a text of the result.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "plugins/manifest/manifest.hpp"
#include "plugins/store/paths.hpp"
#include "plugins/store/plugin_files.hpp"

namespace quarn_plugins::store {

struct DirReport {
  bool ok = false;  // exactly when `errors` is empty
  std::string path;  // the folder as given
  std::optional<manifest::Manifest> manifest;  // whenever plugin.json parsed
  std::vector<std::string> errors;             // in the order found
  std::vector<std::string> warnings;
  std::size_t files = 0;  // 0 when the listing failed
  std::uint64_t bytes = 0;
  std::optional<std::string> run_command;  // command and arguments, space-joined

  // The value form (keys sorted); `manifest` and `run_command` only when set.
  [[nodiscard]] quarn_core::json::Value to_json() const;
};

// Lists the folder, reads and parses its plugin.json, applies the manifest
// rules and looks for the run command in the plugin or on PATH. An unreadable
// or unparsable plugin.json ends the check. `app_version` is the running
// program's.
[[nodiscard]] DirReport validate_dir(const std::filesystem::path& dir,
                                     std::string_view app_version, const WalkHooks& hooks = {});

struct InstalledPlugin {
  std::string id;  // the folder's name
  std::filesystem::path dir;
  std::variant<manifest::Manifest, std::string> manifest;  // or the problem
};

// One item per folder of plugins_dir (links not followed) whose name does not
// start with ".", sorted by id bytes; a missing plugins folder gives none.
[[nodiscard]] std::vector<InstalledPlugin> installed(const PluginPaths& paths);

}  // namespace quarn_plugins::store
