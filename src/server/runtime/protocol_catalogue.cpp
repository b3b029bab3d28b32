/*
 * Builds the list by value: the two built-in entries come first, without plugin id or name,
 * followed by what the plugin records return.
 */
#include "server/runtime/protocol_catalogue.hpp"

#include "core/channel/builtin_meta.hpp"
#include "plugins/host/plugin_records.hpp"

namespace halvane::runtime {

std::vector<ProtocolEntry> protocol_catalogue(quarn_plugins::host::PluginRecords& records) {
  std::vector<ProtocolEntry> out;
  out.push_back(
      {ChannelKind::sim, std::nullopt, std::nullopt, quarn_core::channel::builtin_sim_meta()});
  out.push_back(
      {ChannelKind::ulto, std::nullopt, std::nullopt, quarn_core::channel::builtin_ulto_meta()});
  for (auto& driver : records.enabled_drivers()) {
    // The strings and the description are moved out, so `driver` must not be read after this push.
    out.push_back({ChannelKind::plugin_driver, std::move(driver.plugin_id),
                   std::move(driver.plugin_name), std::move(driver.spec.protocol_meta)});
  }
  return out;
}

}  // namespace halvane::runtime
