#pragma once
// POST /api/channels/{id}/probe: tests one channel through its own driver
// (the simulator, the gateway client or a driver plugin) and reports whether
// it answered, what it says about itself and which points it offers. A failed
// probe is an ordinary 200 answer with `online` false; only an unknown
// channel (404) and a plugin channel without `plugin_id` (400) are refused.
// Nothing is written and the live channel status is left alone.

#include <string>

#include "collect/driver/plugin_reply.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::channels {

// Driver-plugin answers are read by the collection library's decoding, here
// and in the runtime alike.
using quarn_collect::driver::parse_driver_reply;

// The probe of the first channel in force whose id equals `id` byte for byte;
// its `enabled` flag is not looked at.
[[nodiscard]] quarn_core::Async<http::Response> probe_channel(const AppState& state,
                                                              std::string id);

// Takes the path id; the body is not read.
[[nodiscard]] quarn_core::Async<http::Response> probe_channel_route(const AppState& state,
                                                                    http::Request& request);

}  // namespace halvane::channels
