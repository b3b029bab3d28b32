#pragma once
// The reply of the channel page: the channels in force with their live
// health, the protocols a channel may use, the fallback channel and the
// allowed poll periods. Written member by member in this order.

#include <string>
#include <vector>

#include "core/channel/config.hpp"
#include "core/error.hpp"
#include "core/json/emitter.hpp"
#include "server/channels/protocol_catalogue.hpp"
#include "server/runtime/channel_status.hpp"

namespace halvane::channels {

struct ChannelListView {
  std::vector<quarn_core::channel::ChannelConfig> channels;
  std::vector<runtime::ChannelStatus> healths;
  std::vector<ProtocolEntry> protocols;
  std::string default_channel_id;
  // `allowed_poll_intervals_ms` is constant and `read_only` always true.

  friend bool operator==(const ChannelListView&, const ChannelListView&) = default;
};

quarn_core::Status write_reply_body(quarn_core::json::Emitter& e, const ChannelListView& view);

}  // namespace halvane::channels
