#pragma once
// The reply of the channel page: the channels in force with their live
// health, the protocols a channel may use, the fallback channel and the
// allowed poll periods, in this order.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/channel/config.hpp"
#include "core/record/fields.hpp"
#include "core/tag_table/poll_intervals.hpp"
#include "server/runtime/protocol_catalogue.hpp"
#include "server/runtime/channel_status.hpp"

namespace halvane::channels {

struct ChannelListView {
  std::vector<quarn_core::channel::ChannelConfig> channels;
  std::vector<runtime::ChannelStatus> healths;
  std::vector<runtime::ProtocolEntry> protocols;
  std::string default_channel_id;
  std::vector<std::uint64_t> allowed_poll_intervals_ms{
      quarn_core::tag_table::kAllowedPollIntervalsMs.begin(),
      quarn_core::tag_table::kAllowedPollIntervalsMs.end()};
  bool read_only = true;  // nothing is ever written to a field device

  friend bool operator==(const ChannelListView&, const ChannelListView&) = default;
};

constexpr auto record_table(std::type_identity<ChannelListView>) {
  namespace r = quarn_core::record;
  using R = ChannelListView;
  return r::table<R>("ChannelListView", r::required("channels", &R::channels),
                     r::required("healths", &R::healths), r::required("protocols", &R::protocols),
                     r::required("default_channel_id", &R::default_channel_id),
                     r::required("allowed_poll_intervals_ms", &R::allowed_poll_intervals_ms),
                     r::required("read_only", &R::read_only));
}

}  // namespace halvane::channels
