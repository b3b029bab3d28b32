#pragma once
// The drivers the host hands to the collection code, with the plugin that
// declares each.

#include <string>

#include "plugins/manifest/driver_spec.hpp"

namespace quarn_plugins::host {

using manifest::DriverSpec;
using quarn_core::channel::ProtocolMeta;

// One enabled driver plugin, as copies.
struct EnabledDriver {
  std::string plugin_id;
  std::string plugin_name;
  DriverSpec spec;

  friend bool operator==(const EnabledDriver&, const EnabledDriver&) = default;
};

struct NamedDriver {
  std::string plugin_name;
  DriverSpec spec;

  friend bool operator==(const NamedDriver&, const NamedDriver&) = default;
};

}  // namespace quarn_plugins::host
