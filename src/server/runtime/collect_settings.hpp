#pragma once
// The type of the collection settings held by the runtime. Until the
// settings record and its reader land, a plain record with the same members
// and defaults stands in for it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/channel/config.hpp"
#include "core/channel/words.hpp"

namespace halvane::runtime {

struct CollectConfig {
  quarn_core::channel::DatasourceMode mode = quarn_core::channel::DatasourceMode::sim;
  std::string ulto_url;
  std::uint64_t poll_interval_ms = 2000;
  std::vector<quarn_core::channel::ChannelConfig> channels;

  friend bool operator==(const CollectConfig&, const CollectConfig&) = default;
};

}  // namespace halvane::runtime
