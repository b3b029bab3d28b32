// Which installed plugins count as enabled drivers: the stored setting, the
// manifest and its driver decide, and the answer follows plugin id order.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

using quarn_plugins::host::DriverSpec;
using quarn_plugins::host::InstalledPlugin;
using quarn_plugins::host::PluginHost;

DriverSpec driver(std::string protocol) {
  DriverSpec spec;
  // Copied here and moved only into the description below; moving it first would leave the other
  // field without its text.
  spec.protocol = protocol;
  spec.probe = "probe";
  spec.read = "read";
  spec.protocol_meta.protocol = std::move(protocol);
  return spec;
}

// An empty `setting` means the user's choice was never stored; an empty `manifest` means there is
// none at all, which differs from `kNoDriver`, a manifest that declares no driver.
InstalledPlugin plugin(std::string id, std::optional<bool> setting,
                       std::optional<InstalledPlugin::Manifest> manifest) {
  return {id, "名称-" + id, setting, std::move(manifest)};
}

const InstalledPlugin::Manifest kDriver{driver("modbus_tcp")};
const InstalledPlugin::Manifest kNoDriver{std::nullopt};

TEST(PluginHost, OnlyPluginsNotDisabledWithADeclaredDriverAreDrivers) {
  struct Row {
    const char* name;
    InstalledPlugin plugin;
    bool listed;
  };
  // Only a stored `false` shuts a driver out; a missing setting counts as enabled. An enabled
  // plugin still needs both a manifest and a driver in it.
  const std::vector<Row> rows = {
      {"no stored setting", plugin("p1", std::nullopt, kDriver), true},
      {"enabled", plugin("p1", true, kDriver), true},
      {"disabled", plugin("p1", false, kDriver), false},
      {"no manifest", plugin("p1", true, std::nullopt), false},
      {"manifest without driver", plugin("p1", true, kNoDriver), false},
  };
  for (const auto& row : rows) {
    // Each row has its own host, as they all use the id `p1`. The owner has to outlive the
    // reference taken from it.
    const auto host_owner = halvane_test::temp_host();
    PluginHost& host = *host_owner;
    host.records().install(row.plugin);
    const auto drivers = host.records().enabled_drivers();
    // Asserted, not just expected, because `drivers[0]` is read below.
    ASSERT_EQ(drivers.size(), row.listed ? 1u : 0u) << row.name;
    // Looking up a single id must agree with the list in every row.
    EXPECT_EQ(host.records().driver_spec("p1").has_value(), row.listed) << row.name;
    if (row.listed) {
      EXPECT_EQ(drivers[0].plugin_id, "p1") << row.name;
      EXPECT_EQ(drivers[0].plugin_name, "名称-p1") << row.name;
      EXPECT_EQ(drivers[0].spec, *row.plugin.manifest->driver) << row.name;
      EXPECT_EQ(host.records().driver_spec("p1")->plugin_name, "名称-p1") << row.name;
    }
  }
}

TEST(PluginHost, DriversComeInPluginIdOrderAndFollowTheSetting) {
  const auto host_owner = halvane_test::temp_host();
  PluginHost& host = *host_owner;
  // Installed in neither ascending nor descending order, so the sorted answer cannot come from the
  // order of installation.
  host.records().install(plugin("zeta", std::nullopt, kDriver));
  host.records().install(plugin("alpha", false, kDriver));
  host.records().install(plugin("mid", true, kDriver));

  // Asks the host again on each call, so every check sees the records as they are at that moment.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& d : host.records().enabled_drivers()) out.push_back(d.plugin_id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"mid", "zeta"}));

  EXPECT_TRUE(host.records().store_enabled("alpha", true));
  // An unknown id is reported by `false`, and the list below shows that no driver was added for
  // it.
  EXPECT_FALSE(host.records().store_enabled("absent", true));
  EXPECT_EQ(ids(), (std::vector<std::string>{"alpha", "mid", "zeta"}));

  // Ids compare exactly.
  EXPECT_FALSE(host.records().driver_spec("Alpha").has_value());
  // `alpha` is enabled by now, so it is the spelling alone that makes these lookups fail; a prefix
  // is not enough.
  EXPECT_FALSE(host.records().driver_spec("alph").has_value());

  // Installing again replaces the record, setting included.
  host.records().install(plugin("mid", false, kDriver));
  // `mid` was enabled before and drops out with its new record, while `alpha` keeps the setting
  // stored above.
  EXPECT_EQ(ids(), (std::vector<std::string>{"alpha", "zeta"}));
}

}  // namespace
