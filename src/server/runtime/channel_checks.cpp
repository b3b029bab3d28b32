/*
 * Checks a channel's settings and a tag's address and turns each problem into display text, where
 * an empty list means valid. Both checks rest on a protocol description: built in for simulator
 * and gateway channels, taken from the plugin's driver record for driver channels. The tag check
 * first finds the tag's channel in the collect settings, then asks driver_spec_of for the
 * description its address must follow. Nothing is kept between calls, so a result holds only for
 * the settings and plugin records it was given.
 */
#include "server/runtime/channel_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "core/channel/builtin_meta.hpp"
#include "core/channel/checks.hpp"
#include "core/text/white_space.hpp"
#include "plugins/host/plugin_records.hpp"

namespace halvane::runtime {
namespace {

using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;

std::string missing_plugin_id(std::string_view channel_id) {
  return fmt::format("驱动插件通道「{}」缺少 plugin_id", channel_id);
}

}  // namespace

std::vector<std::string> validate_channel_driver(const ChannelConfig& channel,
                                                 quarn_plugins::host::PluginRecords& plugins) {
  // The checks below all read this copy. When normalising itself fails, its error is the only
  // message, as there is nothing further to check.
  auto normalized = channel.normalized();
  if (!normalized) return {normalized.error().message()};
  const ChannelConfig& c = *normalized;
  switch (c.kind) {
    case ChannelKind::sim:
      return {};
    case ChannelKind::ulto:
      // A disabled gateway is never contacted, so its parameters may be left half done.
      if (!c.enabled) return {};
      return quarn_core::channel::validate_channel_params(quarn_core::channel::builtin_ulto_meta(),
                                                          c.params);
    case ChannelKind::plugin_driver:
      break;
  }
  // Reached only by driver channels. Unlike a gateway, a disabled one is still checked in full.
  if (!c.plugin_id) return {missing_plugin_id(c.id)};
  // Looked up as stored: the plugin id is not trimmed.
  const auto driver = plugins.driver_spec(*c.plugin_id);
  // The driver's description is what the protocol and parameters are compared with, so without it
  // the check ends here.
  if (!driver)
    return {fmt::format("找不到已启用的采集驱动插件「{}」，请先在「插件」页安装并启用该驱动插件",
                        *c.plugin_id)};
  // From here on problems add up: a wrong protocol and bad parameters are reported together.
  std::vector<std::string> messages;
  // An empty protocol is accepted and not compared with the driver's.
  if (!c.protocol.empty() && c.protocol != driver->spec.protocol)
    messages.push_back(fmt::format("通道协议「{}」与插件「{}」声明的协议「{}」不一致", c.protocol,
                                   *c.plugin_id, driver->spec.protocol));
  auto params = quarn_core::channel::validate_channel_params(driver->spec.protocol_meta, c.params);
  messages.insert(messages.end(), std::make_move_iterator(params.begin()),
                  std::make_move_iterator(params.end()));
  return messages;
}

std::optional<quarn_core::channel::ProtocolMeta> driver_spec_of(
    const ChannelConfig& channel, quarn_plugins::host::PluginRecords& plugins) {
  switch (channel.kind) {
    case ChannelKind::sim:
      return quarn_core::channel::builtin_sim_meta();
    case ChannelKind::ulto:
      return quarn_core::channel::builtin_ulto_meta();
    case ChannelKind::plugin_driver:
      break;
  }
  // No description and no message: validate_tag_channel takes this as nothing to check the address
  // against.
  if (!channel.plugin_id) return std::nullopt;
  auto driver = plugins.driver_spec(*channel.plugin_id);
  if (!driver) return std::nullopt;
  return std::move(driver->spec.protocol_meta);
}

std::vector<std::string> validate_tag_channel(const quarn_core::tag_table::TagDef& tag,
                                              const runtime::CollectConfig& settings,
                                              quarn_plugins::host::PluginRecords& plugins) {
  if (tag.kind != quarn_core::tag_table::TagKind::io) return {};
  const std::vector<ChannelConfig> channels = settings.effective_channels();
  const std::string_view tag_name = quarn_core::text::trim(tag.name);
  const std::string_view named = quarn_core::text::trim(tag.channel_id);
  // A blank or all-space channel id means the default channel.
  const std::string wanted = named.empty() ? settings.default_channel_id() : std::string(named);
  const auto found = std::ranges::find(channels, wanted, &ChannelConfig::id);
  if (found == channels.end()) {
    // Only a channel the tag names itself is reported as missing; a tag relying on a default that
    // is not in the list passes.
    if (named.empty()) return {};
    return {fmt::format("变量 '{}' 指定的通道「{}」不存在", tag_name, named)};
  }
  // A channel whose plugin is missing reports that itself; its tags pass.
  const auto meta = driver_spec_of(*found, plugins);
  if (!meta) return {};
  auto message = quarn_core::channel::validate_tag_address(*meta, tag.address, tag.data_type);
  if (!message) return {};
  return {fmt::format("变量 '{}'（通道 {}）：{}", tag_name, found->name, *message)};
}

}  // namespace halvane::runtime
