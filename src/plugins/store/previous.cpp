#include "plugins/store/previous.hpp"

#include "core/fs/read_file.hpp"
#include "plugins/manifest/parse.hpp"

namespace quarn_plugins::store {

std::optional<std::filesystem::path> prev_dir(const PluginPaths& paths, std::string_view id) {
  if (id.empty() || id.find_first_of("/\\") != std::string_view::npos || id == "." || id == "..")
    return std::nullopt;
  return paths.plugins_dir / ".prev" / std::filesystem::path(std::string(id));
}

std::optional<std::string> prev_version(const PluginPaths& paths, std::string_view id) {
  const auto dir = prev_dir(paths, id);
  if (!dir) return std::nullopt;
  const auto bytes = quarn_core::fs::read_whole_file(*dir / "plugin.json");
  if (!bytes) return std::nullopt;
  auto read = manifest::parse_manifest(*bytes);
  if (!read) return std::nullopt;
  return std::move(read->version);
}

}  // namespace quarn_plugins::store
