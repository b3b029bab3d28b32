#pragma once
// The collection settings: the legacy single source (simulation or one
// gateway, polled every `poll_interval_ms`) and the list of channels. Read
// from `project/collect.json` and from the data-source body; every key has a
// default, so `{}` and `[]` are the built-in simulation.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "collect/driver/driver_error.hpp"
#include "core/channel/config.hpp"
#include "core/channel/words.hpp"
#include "core/record/fields.hpp"

namespace quarn_collect::realtime {

using quarn_core::channel::ChannelConfig;
using quarn_core::channel::DatasourceMode;

struct CollectConfig {
  DatasourceMode mode = DatasourceMode::sim;
  std::string ulto_url;
  std::uint64_t poll_interval_ms = quarn_core::channel::kDefaultPollMs;
  std::vector<ChannelConfig> channels;

  // The settings fit to be put in force, or the first fault found.
  [[nodiscard]] driver::DriverResult<CollectConfig> normalized() &&;
  [[nodiscard]] driver::DriverResult<CollectConfig> normalized() const&;
  // Makes the legacy fields follow the first enabled channel.
  void sync_legacy_fields();
  // The channels in force: the configured ones, else one implicit channel.
  [[nodiscard]] std::vector<ChannelConfig> effective_channels() const;
  // The channel that serves tags naming none.
  [[nodiscard]] std::string default_channel_id() const;

  friend bool operator==(const CollectConfig&, const CollectConfig&) = default;
};

// `channels` is left out of the written form while the list is empty.
constexpr auto record_table(std::type_identity<CollectConfig>) {
  namespace r = quarn_core::record;
  using R = CollectConfig;
  return r::table<R>("CollectConfig", r::defaulted("mode", &R::mode),
                     r::defaulted("ulto_url", &R::ulto_url),
                     r::defaulted("poll_interval_ms", &R::poll_interval_ms),
                     r::defaulted("channels", &R::channels).write(r::Write::when_not_empty));
}

}  // namespace quarn_collect::realtime
