#pragma once
// The protocols a channel can speak: the simulator, the read-only gateway and
// one entry per enabled driver plugin, built anew on every call so that
// enabling, disabling, installing or removing a driver shows at once.

#include <optional>
#include <string>
#include <vector>

#include "core/channel/protocol.hpp"
#include "core/channel/words.hpp"
#include "core/json/emitter.hpp"
#include "core/record/value_builder.hpp"
#include "core/record/write.hpp"
#include "core/record/write_members.hpp"

namespace quarn_plugins::host {
class PluginHost;
}

namespace halvane::channels {

using quarn_core::channel::ChannelKind;
using quarn_core::channel::ProtocolMeta;

struct ProtocolEntry {
  ChannelKind kind = ChannelKind::sim;
  std::optional<std::string> plugin_id;    // plugin entries only
  std::optional<std::string> plugin_name;  // plugin entries only
  ProtocolMeta meta;                       // written inline, after the three above

  friend bool operator==(const ProtocolEntry&, const ProtocolEntry&) = default;
};

// The two built-in entries, then the enabled drivers in plugin id order, each
// with its declared description unchanged. No duplicate protocol is dropped.
[[nodiscard]] std::vector<ProtocolEntry> protocol_catalogue(
    const quarn_plugins::host::PluginHost& host);

// One entry as one object: `kind`, `plugin_id` and `plugin_name` when set,
// then the description's own keys.
template <class Sink>
void write_protocol_entry(Sink& sink, const ProtocolEntry& entry) {
  namespace record = quarn_core::record;
  sink.begin_object();
  sink.key("kind");
  record::write(sink, entry.kind);
  if (entry.plugin_id) {
    sink.key("plugin_id");
    sink.value(*entry.plugin_id);
  }
  if (entry.plugin_name) {
    sink.key("plugin_name");
    sink.value(*entry.plugin_name);
  }
  record::write_members(sink, entry.meta);
  sink.end_object();
}

// "protocols": the entries in order, into an open object.
template <class Sink>
void write_protocols_member(Sink& sink, const std::vector<ProtocolEntry>& entries) {
  sink.key("protocols");
  sink.begin_array();
  for (const auto& entry : entries) write_protocol_entry(sink, entry);
  sink.end_array();
}

}  // namespace halvane::channels
