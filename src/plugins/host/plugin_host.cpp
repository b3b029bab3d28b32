#include "plugins/host/plugin_host.hpp"

#include <utility>

namespace quarn_plugins::host {

namespace {

const DriverSpec* usable_driver(const InstalledPlugin& plugin) {
  if (plugin.enabled_setting == false) return nullptr;
  if (!plugin.manifest || !plugin.manifest->driver) return nullptr;
  return &*plugin.manifest->driver;
}

}  // namespace

void PluginHost::install(InstalledPlugin plugin) {
  const std::lock_guard lock(mutex_);
  std::string id = plugin.id;
  plugins_.insert_or_assign(std::move(id), std::move(plugin));
}

bool PluginHost::set_enabled(std::string_view plugin_id, bool enabled) {
  const std::lock_guard lock(mutex_);
  const auto it = plugins_.find(plugin_id);
  if (it == plugins_.end()) return false;
  it->second.enabled_setting = enabled;
  return true;
}

std::vector<EnabledDriver> PluginHost::enabled_drivers() const {
  const std::lock_guard lock(mutex_);
  std::vector<EnabledDriver> out;
  for (const auto& [id, plugin] : plugins_) {
    if (const DriverSpec* spec = usable_driver(plugin)) out.push_back({id, plugin.name, *spec});
  }
  return out;
}

std::vector<LentTool> PluginHost::lent_tools() const {
  const std::lock_guard lock(mutex_);
  std::vector<LentTool> out;
  for (const auto& [id, plugin] : plugins_) {
    if (plugin.enabled_setting == false || !plugin.manifest) continue;
    for (const auto& tool : plugin.lent_tools) out.push_back({id, plugin.name, tool});
  }
  return out;
}

std::optional<NamedDriver> PluginHost::driver_spec(std::string_view plugin_id) const {
  const std::lock_guard lock(mutex_);
  const auto it = plugins_.find(plugin_id);
  if (it == plugins_.end()) return std::nullopt;
  const DriverSpec* spec = usable_driver(it->second);
  if (!spec) return std::nullopt;
  return NamedDriver{it->second.name, *spec};
}

}  // namespace quarn_plugins::host
