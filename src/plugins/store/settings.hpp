#pragma once
// The plugin settings file `.settings.json` in the plugins folder: per plugin
// whether it is enabled, which tools are lent, what data it was granted, when
// and from where it was installed. Every call blocks on file work.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::store {

struct PluginSetting {
  bool enabled = true;
  std::map<std::string, bool> tools;  // explicit lend choices, by tool name
  std::vector<std::string> data_access;
  std::string installed_at;  // local "%Y-%m-%d %H:%M:%S"
  std::string source;

  friend bool operator==(const PluginSetting&, const PluginSetting&) = default;
};

struct Settings {
  std::map<std::string, PluginSetting> plugins;  // by id, byte order

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Unknown keys are skipped (and so gone after a save); every key is written.
constexpr auto record_table(std::type_identity<PluginSetting>) {
  namespace r = quarn_core::record;
  using R = PluginSetting;
  return r::table<R>("PluginSetting", r::defaulted("enabled", &R::enabled),
                     r::defaulted("tools", &R::tools),
                     r::defaulted("data_access", &R::data_access),
                     r::defaulted("installed_at", &R::installed_at),
                     r::defaulted("source", &R::source));
}

constexpr auto record_table(std::type_identity<Settings>) {
  namespace r = quarn_core::record;
  using R = Settings;
  return r::table<R>("Settings", r::defaulted("plugins", &R::plugins));
}

// A plugin without an entry is enabled.
[[nodiscard]] bool enabled_in(const Settings& settings, std::string_view id);

// Never fails: a missing, unreadable, non-UTF-8 or malformed file reads as
// empty settings, silently (the save keeps a copy of such a file).
[[nodiscard]] Settings load_settings(const PluginPaths& paths);

// Writes the settings pretty through the atomic writer (an existing file keeps
// its permission bits). An existing file that does not read is first kept as
// ".settings.json.bad-<stamp>", with a warning. Callers that change settings
// go through update_settings instead, which serialises them.
[[nodiscard]] quarn_core::Status save_settings(const PluginPaths& paths, const Settings& settings);

// The one read-modify-write of the settings: under the process-wide lock of
// this plugins folder, loads, applies `change` and saves.
[[nodiscard]] quarn_core::Status update_settings(const PluginPaths& paths,
                                                 const std::function<void(Settings&)>& change);

}  // namespace quarn_plugins::store
