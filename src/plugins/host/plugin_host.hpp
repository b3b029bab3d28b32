#pragma once
// The plugin host as the channel code and the tool catalogue see it: which
// installed plugins are enabled, which collection driver each declares, the
// tools each lends to AI assistants, and the call of a plugin's tool. Until plugins can be installed from packages and started, the host
// only keeps what it is told about each installed plugin, its tool connection
// included; the application starts with none.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async.hpp"
#include "core/json/value.hpp"
#include "plugins/host/driver_spec.hpp"
#include "plugins/host/tool_connection.hpp"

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
  // Where its tool calls go; none while no process can be started for it.
  std::shared_ptr<ToolConnection> tools{};
  // The tool objects it lends to AI assistants, as the plugin listed them.
  std::vector<quarn_core::json::Value> lent_tools{};
};

// One tool a plugin lends: its plugin, the plugin's display name and a copy of
// the tool object.
struct LentTool {
  std::string plugin_id;
  std::string plugin_name;
  quarn_core::json::Value tool;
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

  // The tools lent by installed plugins that have a manifest and are not
  // disabled, plugins in id order, each plugin's tools in its own order.
  [[nodiscard]] std::vector<LentTool> lent_tools() const;

  // Calls one tool of the plugin and waits at most `timeout` (on a timer of
  // the caller's executor) for its result. Refuses, without reaching the
  // plugin, an id not installed, a plugin without manifest and a disabled
  // one; a plugin without a tool connection fails as one that cannot start;
  // a call that takes longer fails with "调用 {} 超时（{} 毫秒）" and its late
  // answer is dropped. The ids and arguments are taken before this returns.
  [[nodiscard]] quarn_core::Async<ToolResult> call_tool_timeout(
      std::string_view plugin_id, std::string_view tool, quarn_core::json::Value arguments,
      std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, InstalledPlugin, std::less<>> plugins_;
};

}  // namespace quarn_plugins::host
