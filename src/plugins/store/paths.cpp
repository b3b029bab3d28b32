/*
 * Builds the store's paths from the data folder by joining names, without touching the disk. The
 * log path takes an id from outside, so it alone can refuse.
 */
#include "plugins/store/paths.hpp"

#include "core/text/utf8.hpp"

namespace quarn_plugins::store {

namespace fs = std::filesystem;

PluginPaths PluginPaths::from_data_dir(const fs::path& data_dir) {
  PluginPaths p;
  p.plugins_dir = data_dir / "plugins";
  p.log_dir = data_dir / "logs" / "plugins";
  return p;
}

std::optional<fs::path> PluginPaths::log_file(std::string_view id) const {
  // Refuses ".." anywhere in the id, so even "a..b" has no log file.
  if (id.empty() || id.find_first_of("/\\") != std::string_view::npos ||
      id.find("..") != std::string_view::npos)
    return std::nullopt;
  return log_dir / (std::string(id) + ".log");
}

fs::path PluginPaths::settings_file() const { return plugins_dir / ".settings.json"; }

fs::path PluginPaths::registry_download_dir() const {
  return plugins_dir / ".staging" / "registry";
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  return std::string(quarn_core::text::cut_chars(text, n));
}

}  // namespace quarn_plugins::store
