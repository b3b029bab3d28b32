#pragma once
// The collection driver a plugin declares in its manifest: the protocol it
// speaks, the tools that probe, read and browse it, and its description.

#include <optional>
#include <string>
#include <vector>

#include "core/channel/protocol.hpp"

namespace quarn_plugins::host {

using quarn_core::channel::ProtocolMeta;

struct DriverSpec {
  std::string protocol;  // the protocol id the driver declares
  std::string probe;     // tool names
  std::string read;
  std::optional<std::string> browse;
  ProtocolMeta protocol_meta;

  friend bool operator==(const DriverSpec&, const DriverSpec&) = default;
};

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
