#pragma once
// GET /api/channels: everything the channel page shows, in one reply.

#include "server/channels/channel_list_view.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::channels {

// The view over the settings in force, the live channel status and the
// plugin host. Reads only; never fails.
[[nodiscard]] ChannelListView channel_list_view(const AppState& state);

// Always 200 with the view. Takes no path, query or body.
[[nodiscard]] quarn_core::Async<http::Response> list_channels(const AppState& state,
                                                              http::Request& request);

}  // namespace halvane::channels
