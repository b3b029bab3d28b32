#pragma once
// The collection settings: the legacy single source (simulation or one
// gateway, polled every `poll_interval_ms`) and the list of channels. Read
// from `project/collect.json` and from the data-source body; every key has a
// default, so `{}` and `[]` are the built-in simulation.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/channel/config.hpp"
#include "core/channel/words.hpp"
#include "core/record/fields.hpp"

namespace quarn_collect::realtime {

using quarn_core::channel::ChannelConfig;
using quarn_core::channel::DatasourceMode;

struct CollectConfig {
  DatasourceMode mode = DatasourceMode::sim;
  std::string ulto_url;
  std::uint64_t poll_interval_ms = 2000;
  std::vector<ChannelConfig> channels;

  friend bool operator==(const CollectConfig&, const CollectConfig&) = default;
};

// `channels` is left out of the written form while the list is empty.
constexpr auto record_table(std::type_identity<CollectConfig>) {
  namespace r = quarn_core::record;
  using R = CollectConfig;
  return r::table<R>("CollectConfig", r::defaulted("mode", &R::mode, DatasourceMode::sim),
                     r::defaulted("ulto_url", &R::ulto_url),
                     r::defaulted("poll_interval_ms", &R::poll_interval_ms, std::uint64_t{2000}),
                     r::defaulted("channels", &R::channels).write(r::Write::when_not_empty));
}

}  // namespace quarn_collect::realtime
