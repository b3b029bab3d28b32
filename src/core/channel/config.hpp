#pragma once
// One collection channel: the built-in simulator, the ULTO field gateway or a
// driver plugin. Members are in the order the record is written.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/channel/words.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "core/tag_table/words.hpp"

namespace quarn_core::channel {

// A channel's poll period and per-request time-out unless it names its own;
// the single-source settings poll and time out the same way.
inline constexpr std::uint64_t kDefaultPollMs = 2000;
inline constexpr std::uint64_t kDefaultTimeoutMs = 2500;

struct ChannelConfig {
  std::string id;
  std::string name;
  ChannelKind kind = ChannelKind::sim;
  std::optional<std::string> plugin_id;
  std::string protocol;
  bool enabled = true;
  std::uint64_t default_poll_ms = kDefaultPollMs;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  std::optional<tag_table::CollectPolicy> collect_mode_override;
  json::Value params = json::Object{};  // connection parameters

  // The channel made fit for storing and use: id, name and protocol trimmed, the
  // id checked, an empty name set to the id and an empty protocol to the
  // kind's own, a driver channel's plugin checked, both periods clamped and a
  // `params` that is not an object emptied. Fails with one message.
  [[nodiscard]] Result<ChannelConfig> normalized() &&;
  [[nodiscard]] Result<ChannelConfig> normalized() const &;

  // The gateway base address: `params.base_url`, else `params.ulto_url`,
  // trimmed; empty when the key found is not a string or neither exists.
  [[nodiscard]] std::string ulto_url() const;

  friend bool operator==(const ChannelConfig &, const ChannelConfig &) = default;
};

// Only `id` is required; `plugin_id` and `collect_mode_override` are left out
// when absent, while `params` is written as held, null included.
constexpr auto record_table(std::type_identity<ChannelConfig>) {
  namespace r = record;
  using R = ChannelConfig;
  return r::table<R>("ChannelConfig", r::required("id", &R::id), r::defaulted("name", &R::name),
                     r::defaulted("kind", &R::kind),
                     r::optional_defaulted("plugin_id", &R::plugin_id),
                     r::defaulted("protocol", &R::protocol),
                     r::defaulted("enabled", &R::enabled),
                     r::defaulted("default_poll_ms", &R::default_poll_ms),
                     r::defaulted("timeout_ms", &R::timeout_ms),
                     r::optional_defaulted("collect_mode_override", &R::collect_mode_override),
                     r::defaulted("params", &R::params));
}

}  // namespace quarn_core::channel
