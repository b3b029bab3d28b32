#pragma once
// What could be installed or upgraded: the cached indexes of the enabled
// subscription sources and the plugin folders under the local development
// folders, each offer marked "install" or "upgrade" against the installed
// versions. Only local files are read, so a listing never waits for a
// source; whatever cannot be read only makes fewer items. Every call blocks
// on file work: not on a loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record/fields.hpp"
#include "plugins/registry/sources.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::registry {

inline constexpr std::string_view kLocalSourceId = "local";
// Entries of one local folder looked at, counted in listing order.
inline constexpr std::size_t kMaxLocalEntries = 200;
// Tags shown per offer.
inline constexpr std::size_t kMaxListedTags = 5;

inline constexpr std::string_view kActionInstall = "install";
inline constexpr std::string_view kActionUpgrade = "upgrade";

// One offered plugin, as the sources view shows it.
struct AvailablePlugin {
  std::string source_id;
  std::string source_name;
  bool insecure = false;
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::vector<std::string> tags;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::optional<std::string> icon_url;  // resolved and checked; none when refused
  std::uint64_t size = 0;
  bool has_ui = false;
  std::string action;                            // kActionInstall or kActionUpgrade
  std::optional<std::string> installed_version;  // with "upgrade" only
  std::optional<std::string> blocked;            // local plugins needing a newer program
  std::optional<std::string> local_path;         // the plugin folder of a local offer

  friend bool operator==(const AvailablePlugin&, const AvailablePlugin&) = default;
};

// Every key written, absent values as null.
constexpr auto record_table(std::type_identity<AvailablePlugin>) {
  namespace r = quarn_core::record;
  using R = AvailablePlugin;
  using W = r::Write;
  return r::table<R>(
      "AvailablePlugin", r::required("source_id", &R::source_id),
      r::required("source_name", &R::source_name), r::required("insecure", &R::insecure),
      r::required("id", &R::id), r::required("name", &R::name),
      r::required("description", &R::description), r::required("version", &R::version),
      r::required("tags", &R::tags),
      r::optional_defaulted("author", &R::author).write(W::null_when_absent),
      r::optional_defaulted("homepage", &R::homepage).write(W::null_when_absent),
      r::optional_defaulted("icon_url", &R::icon_url).write(W::null_when_absent),
      r::required("size", &R::size), r::required("has_ui", &R::has_ui),
      r::required("action", &R::action),
      r::optional_defaulted("installed_version", &R::installed_version).write(W::null_when_absent),
      r::optional_defaulted("blocked", &R::blocked).write(W::null_when_absent),
      r::optional_defaulted("local_path", &R::local_path).write(W::null_when_absent));
}

// The installed plugins, as (id, version) pairs.
using InstalledVersions = std::vector<std::pair<std::string, std::string>>;

// The offers of the enabled sources with a cached index, in list order,
// sorted. Entries with a problem or a package address the address rule
// refuses are left out; `blocked` is never set, since the program's version
// is checked against the package's own manifest at install.
[[nodiscard]] std::vector<AvailablePlugin> available(
    const store::PluginPaths& paths, const InstalledVersions& installed,
    const Surroundings& around = Surroundings::process());

// The plugin folders directly under each local development folder, in the
// order found; manifests are read (either form) but not validated.
[[nodiscard]] std::vector<AvailablePlugin> local_available(const store::PluginPaths& paths,
                                                           const InstalledVersions& installed,
                                                           std::string_view app_version);

// The local offers, then the sources' placed over them (a source offer
// replaces a local one only with a greater version), sorted.
[[nodiscard]] std::vector<AvailablePlugin> all_available(
    const store::PluginPaths& paths, const InstalledVersions& installed,
    std::string_view app_version, const Surroundings& around = Surroundings::process());

}  // namespace quarn_plugins::registry
