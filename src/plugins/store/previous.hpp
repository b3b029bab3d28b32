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

// The kept manifest's version is `prev_version` (plugins/store/install.hpp).

}  // namespace quarn_plugins::store
