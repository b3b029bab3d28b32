#pragma once
// Whether a channel may be saved and whether a tag's address fits the
// protocol of its channel. Nothing here fails, logs or keeps state: every
// problem is a ready-to-show message.

#include <optional>
#include <string>
#include <vector>

#include "core/channel/config.hpp"
#include "core/channel/protocol.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/runtime/collect_config.hpp"

namespace quarn_plugins::host {
class PluginRecords;
}

namespace halvane::runtime {

// Checks a normalised copy; the channel itself is not changed. Empty: valid.
[[nodiscard]] std::vector<std::string> validate_channel_driver(
    const quarn_core::channel::ChannelConfig& channel, quarn_plugins::host::PluginRecords& plugins);

// The protocol description that addresses of tags on this channel follow;
// none for a driver channel without an enabled driver.
[[nodiscard]] std::optional<quarn_core::channel::ProtocolMeta> driver_spec_of(
    const quarn_core::channel::ChannelConfig& channel, quarn_plugins::host::PluginRecords& plugins);

// At most one message. Only io tags are checked; a channel without a
// protocol description accepts any address.
[[nodiscard]] std::vector<std::string> validate_tag_channel(
    const quarn_core::tag_table::TagDef& tag, const runtime::CollectConfig& settings,
    quarn_plugins::host::PluginRecords& plugins);

}  // namespace halvane::runtime
