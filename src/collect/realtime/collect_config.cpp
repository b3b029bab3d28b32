/*
 * Turns collection settings into a form that can be put in force and tells which channels apply.
 * Normalizing checks the legacy address and each channel, stops at the first fault, then makes the
 * legacy fields follow the channel list. With an empty list the legacy fields are the source
 * instead, and one channel is built from them on request.
 */
#include "collect/realtime/collect_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "collect/realtime/collect_mode.hpp"
#include "collect/ulto/base_url.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::realtime {

namespace {

using driver::DriverError;
using quarn_core::channel::ChannelKind;

// Bounds in milliseconds: 0 becomes 500 and 90000 becomes 60000.
std::uint64_t clamp_legacy_period(std::uint64_t ms) {
  return std::clamp<std::uint64_t>(ms, 500, 60000);
}

// The result points into `channels`, so it holds only until that vector changes.
const ChannelConfig* first_enabled(const std::vector<ChannelConfig>& channels, ChannelKind kind) {
  const auto it = std::ranges::find_if(
      channels, [&](const ChannelConfig& c) { return c.enabled && c.kind == kind; });
  return it == channels.end() ? nullptr : &*it;
}

ChannelConfig implicit_channel(const CollectConfig& cfg) {
  ChannelConfig c;
  if (cfg.mode == CollectMode::ulto) {
    c.id = "default_ulto";
    c.name = "默认 ULTO 网关";
    c.kind = ChannelKind::ulto;
    c.protocol = "ulto";
    c.params = quarn_core::json::Object{{"base_url", cfg.ulto_url}};
  } else {
    c.id = "default_sim";
    c.name = "默认内置仿真";
    c.kind = ChannelKind::sim;
    c.protocol = "sim";
    c.params = quarn_core::json::Object{};
  }
  c.enabled = true;
  c.default_poll_ms = cfg.poll_interval_ms;
  c.timeout_ms = quarn_core::channel::kDefaultTimeoutMs;
  return c;
}

}  // namespace

driver::DriverResult<CollectConfig> CollectConfig::normalized() && {
  poll_interval_ms = clamp_legacy_period(poll_interval_ms);

  const std::string_view url = quarn_core::text::trim(ulto_url);
  // A blank address is accepted and stored as empty; only a non-blank one can fail here.
  if (url.empty()) {
    ulto_url.clear();
  } else {
    auto normal = ulto::normalize_base_url(url);
    if (!normal) return std::unexpected(std::move(normal.error()));
    ulto_url = std::move(*normal);
  }

  if (channels.empty()) return std::move(*this);

  std::vector<ChannelConfig> kept;
  kept.reserve(channels.size());
  for (ChannelConfig& raw : channels) {
    // Moves each entry out of the list, so after an error this object is left partly consumed.
    auto channel = std::move(raw).normalized();
    if (!channel) return std::unexpected(DriverError::InvalidConfig(channel.error().message()));
    // Ids are compared after normalizing, and disabled channels count too.
    if (std::ranges::any_of(kept, [&](const ChannelConfig& k) { return k.id == channel->id; }))
      return std::unexpected(
          DriverError::InvalidConfig(fmt::format("通道 ID「{}」重复", channel->id)));
    if (channel->kind == ChannelKind::ulto) {
      if (const std::string gateway = channel->ulto_url(); !gateway.empty()) {
        auto normal = ulto::normalize_base_url(gateway);
        if (!normal) return std::unexpected(std::move(normal.error()));
        if (auto* params = channel->params.if_object())
          params->insert_or_assign("base_url", std::move(*normal));
      }
    }
    kept.push_back(std::move(*channel));
  }
  channels = std::move(kept);
  // Must come after the list is put back, since it reads the channels and should copy the
  // normalized address.
  sync_legacy_fields();
  return std::move(*this);
}

driver::DriverResult<CollectConfig> CollectConfig::normalized() const& {
  return CollectConfig(*this).normalized();
}

void CollectConfig::sync_legacy_fields() {
  // Kind decides before list order: an enabled gateway listed after an enabled simulator still
  // wins. With nothing enabled, the legacy fields stay as they are.
  if (const ChannelConfig* gw = first_enabled(channels, ChannelKind::ulto)) {
    mode = CollectMode::ulto;
    if (std::string url = gw->ulto_url(); !url.empty()) ulto_url = std::move(url);
    poll_interval_ms = clamp_legacy_period(gw->default_poll_ms);
  } else if (const ChannelConfig* plugin = first_enabled(channels, ChannelKind::plugin_driver)) {
    // `mode` is left alone here, so it keeps its earlier value.
    poll_interval_ms = clamp_legacy_period(plugin->default_poll_ms);
  } else if (const ChannelConfig* sim = first_enabled(channels, ChannelKind::sim)) {
    mode = CollectMode::sim;
    poll_interval_ms = clamp_legacy_period(sim->default_poll_ms);
  }
}

std::vector<ChannelConfig> CollectConfig::effective_channels() const {
  if (!channels.empty()) return channels;
  return {implicit_channel(*this)};
}

std::string CollectConfig::default_channel_id() const {
  const std::vector<ChannelConfig> all = effective_channels();
  // Falls back in steps: the first enabled channel that is no simulator, then the first enabled
  // one, then the first of all. A disabled gateway "a" before an enabled simulator "b" gives "b".
  auto it = std::ranges::find_if(
      all, [](const ChannelConfig& c) { return c.enabled && c.kind != ChannelKind::sim; });
  if (it == all.end())
    it = std::ranges::find_if(all, [](const ChannelConfig& c) { return c.enabled; });
  if (it == all.end()) it = all.begin();
  return it == all.end() ? std::string("default_sim") : it->id;
}

}  // namespace quarn_collect::realtime
