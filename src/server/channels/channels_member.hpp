#pragma once
// The channel list of the channel and data-source replies.

#include <vector>

#include "core/channel/config.hpp"
#include "core/record/member.hpp"

namespace halvane::channels {

// "channels": the channels in the given order, into an open object, through
// the channel record's own writer (compact text or a JSON tree alike).
template <class Sink>
void write_channels_member(Sink& sink,
                           const std::vector<quarn_core::channel::ChannelConfig>& channels) {
  quarn_core::record::member(sink, "channels", channels);
}

}  // namespace halvane::channels
