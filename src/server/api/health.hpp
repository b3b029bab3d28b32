#pragma once
// GET /api/health: always 200 with the server's description of itself.

#include <chrono>
#include <cstddef>

#include "server/about/health_info.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::api {

// The description at the monotonic instant `now` with `screen_count` screens.
// Never fails and touches no file: takes the settings' lock and then the
// alarm engine's, never both at once, and no project lock.
[[nodiscard]] about::HealthInfo health_info(const AppState& state,
                                     std::chrono::steady_clock::time_point now,
                                     std::size_t screen_count);

[[nodiscard]] quarn_core::Async<http::Response> health(const AppState& state,
                                                       http::Request& request);

}  // namespace halvane::api
