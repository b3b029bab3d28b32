/*
 * Maps a plugin id to its folder below ".prev", refusing ids that would lead elsewhere, without
 * touching the disk.
 */
#include "plugins/store/previous.hpp"

namespace quarn_plugins::store {

std::optional<std::filesystem::path> prev_dir(const PluginPaths& paths, std::string_view id) {
  if (id.empty() || id.find_first_of("/\\") != std::string_view::npos || id == "." || id == "..")
    return std::nullopt;
  return paths.plugins_dir / ".prev" / std::filesystem::path(std::string(id));
}

}  // namespace quarn_plugins::store
