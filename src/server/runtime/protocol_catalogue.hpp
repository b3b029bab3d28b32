#pragma once
// The protocols a channel can speak: the simulator, the read-only gateway and
// one entry per enabled driver plugin, built anew on every call so that
// enabling, disabling, installing or removing a driver shows at once.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/channel/protocol.hpp"
#include "core/channel/words.hpp"
#include "core/json/emitter.hpp"
#include "core/record/fields.hpp"
#include "core/record/member.hpp"
#include "core/record/value_builder.hpp"

namespace quarn_plugins::host {
class PluginRecords;
}

namespace halvane::runtime {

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
    quarn_plugins::host::PluginRecords& records);

// One entry as one object: `kind`, `plugin_id` and `plugin_name` when set,
// then the description's own keys.
constexpr auto record_table(std::type_identity<ProtocolEntry>) {
  namespace r = quarn_core::record;
  using R = ProtocolEntry;
  return r::table<R>("ProtocolEntry", r::required("kind", &R::kind),
                     r::optional("plugin_id", &R::plugin_id),
                     r::optional("plugin_name", &R::plugin_name), r::flatten(&R::meta));
}

// "protocols": the entries in order, into an open object.
template <class Sink>
void write_protocols_member(Sink& sink, const std::vector<ProtocolEntry>& entries) {
  quarn_core::record::member(sink, "protocols", entries);
}

}  // namespace halvane::runtime
