#pragma once
// The previous installation of a plugin that an upgrade keeps in
// "<plugins>/.prev/<id>" for a rollback. Blocks on file work.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/store/paths.hpp"

namespace quarn_plugins::store {

// "<plugins>/.prev/<id>"; none for an id that could name another folder.
[[nodiscard]] std::optional<std::filesystem::path> prev_dir(const PluginPaths& paths,
                                                            std::string_view id);

// The `version` of the kept manifest; none when it is missing, unreadable or invalid.
[[nodiscard]] std::optional<std::string> prev_version(const PluginPaths& paths,
                                                      std::string_view id);

}  // namespace quarn_plugins::store
