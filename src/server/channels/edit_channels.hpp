#pragma once
// POST /api/channels, PUT /api/channels/{id}, DELETE /api/channels/{id}:
// each replaces the collection settings whole under the project lock.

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

// Validates, normalises and inserts or replaces the channel by id, then
// applies the settings. 200 with the saved channel, the channel list and the
// live status; 400 for a refused channel or a failed apply.
[[nodiscard]] quarn_core::Async<http::Response> upsert_channel(
    const AppState& state, quarn_core::channel::ChannelConfig channel);

[[nodiscard]] quarn_core::Async<http::Response> create_channel_route(const AppState& state,
                                                                     http::Request& request);
// The path id replaces the body's, so an update never renames a channel.
[[nodiscard]] quarn_core::Async<http::Response> update_channel(const AppState& state,
                                                               http::Request& request);
// `force=true` deletes a channel that tags still name; the tag table is
// never changed.
[[nodiscard]] quarn_core::Async<http::Response> delete_channel(const AppState& state,
                                                               http::Request& request);

}  // namespace halvane::channels
