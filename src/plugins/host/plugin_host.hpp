#pragma once
// The plugin host as the channel code sees it: which installed plugins are
// enabled and which collection driver each declares. Until plugins can be
// installed from packages and started, the host only keeps what it is told
// about each installed plugin; the application starts with none.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/host/driver_spec.hpp"

namespace quarn_plugins::host {

// What the host records of one installed plugin.
struct InstalledPlugin {
  struct Manifest {
    std::optional<DriverSpec> driver;  // its `provides.driver`
  };

  std::string id;
  std::string name;
  std::optional<bool> enabled_setting;  // none: never stored, which counts as enabled
  std::optional<Manifest> manifest;
};

class PluginHost {
 public:
  // Adds the plugin, or replaces the one with the same id.
  void install(InstalledPlugin plugin);
  // Stores the enabled setting of an installed plugin; false when none has the id.
  bool set_enabled(std::string_view plugin_id, bool enabled);

  // Every installed, not disabled plugin whose manifest declares a driver, in
  // plugin id order.
  [[nodiscard]] std::vector<EnabledDriver> enabled_drivers() const;
  // The same test for one plugin id (compared exactly).
  [[nodiscard]] std::optional<NamedDriver> driver_spec(std::string_view plugin_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, InstalledPlugin, std::less<>> plugins_;
};

}  // namespace quarn_plugins::host
