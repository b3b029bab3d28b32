#pragma once
// POST /api/channels, PUT /api/channels/{id}, DELETE /api/channels/{id}:
// the channel changes answered as JSON maps, keys in byte order.

#include "core/channel/config.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::channels {

// Saves the channel (changes::save_channel). 200 with the saved channel, the
// channel list and the live status; a driver check's refusal lists every
// problem under `details`.
[[nodiscard]] quarn_core::Async<http::Response> upsert_channel(
    const AppState& state, quarn_core::channel::ChannelConfig channel);

[[nodiscard]] quarn_core::Async<http::Response> create_channel_route(const AppState& state,
                                                                     http::Request& request);
// The path id replaces the body's, so an update never renames a channel.
[[nodiscard]] quarn_core::Async<http::Response> update_channel(const AppState& state,
                                                               http::Request& request);
// `force=true` deletes a channel that tags still name and releases them
// (changes::delete_channel); a refusal over bound tags lists them under
// `bound_tags`.
[[nodiscard]] quarn_core::Async<http::Response> delete_channel(const AppState& state,
                                                               http::Request& request);

}  // namespace halvane::channels
