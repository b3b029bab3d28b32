/*
 * Streams the channel page's reply straight into the emitter, as one object whose keys appear in
 * call order.
 */
#include "server/channels/channel_list_view.hpp"

#include "core/tag_table/poll_intervals.hpp"
#include "server/channels/channels_member.hpp"

namespace halvane::channels {

quarn_core::Status write_reply_body(quarn_core::json::Emitter& e, const ChannelListView& view) {
  e.begin_object();
  write_channels_member(e, view.channels);
  runtime::write_healths_member(e, view.healths);
  write_protocols_member(e, view.protocols);
  e.key("default_channel_id");
  e.value(view.default_channel_id);
  // Takes nothing from the view: this list and read_only below ignore the view's fields of those
  // names.
  quarn_core::tag_table::write_allowed_poll_intervals_member(e);
  // Nothing is ever written to a field device.
  e.key("read_only");
  e.value(true);
  e.end_object();
  return {};
}

}  // namespace halvane::channels
