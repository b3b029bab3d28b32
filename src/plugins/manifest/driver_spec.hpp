#pragma once
// The collection driver a plugin declares under `provides.driver`: the
// protocol it speaks, the tools that probe, read and browse it, and its
// description. Nothing in it names a write: drivers only read.

#include <optional>
#include <string>
#include <type_traits>

#include "core/channel/protocol.hpp"
#include "core/record/fields.hpp"

namespace quarn_plugins::manifest {

using quarn_core::channel::ProtocolMeta;

struct DriverSpec {
  std::string protocol;  // the protocol id the driver declares
  std::string probe;     // tool names
  std::string read;
  std::optional<std::string> browse;
  ProtocolMeta protocol_meta;

  friend bool operator==(const DriverSpec&, const DriverSpec&) = default;
};

// A misspelt key would otherwise leave a driver silently without its tool.
constexpr auto record_table(std::type_identity<DriverSpec>) {
  namespace r = quarn_core::record;
  using R = DriverSpec;
  return r::table<R>("DriverSpec", r::required("protocol", &R::protocol),
                     r::required("probe", &R::probe), r::required("read", &R::read),
                     r::optional_defaulted("browse", &R::browse),
                     r::required("protocol_meta", &R::protocol_meta))
      .refuse_unknown();
}

}  // namespace quarn_plugins::manifest
