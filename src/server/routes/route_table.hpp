#pragma once
// The JSON API as data: every method route below /api, in registration order,
// with the handler bound to it. A row without a function answers 501 naming its
// handler until the handler is written.

#include "server/http/async.hpp"
#include "server/http/body.hpp"
#include "server/http/method.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::routes {

using ApiHandler = quarn_core::Async<http::Response> (*)(const AppState& state,
                                                         http::Request& request);

inline constexpr std::uint64_t kUploadLimit = 104'857'600;
inline constexpr std::uint64_t kPackageLimit = 536'870'912;

// Who may call a route. A local-only route refuses a caller on another
// computer in the router, before its handler runs and before any byte of the
// body is read; a body declared past the route's limit is 413 first, for
// every caller.
struct RouteAccess {
  bool local_only = false;
  std::string_view refusal;  // the forbidden text a remote caller gets
};

struct RouteRow {
  http::Method method;
  // Literal segments, `{name}` for one segment, `{*name}` for the non-empty rest.
  std::string_view pattern;
  // The qualified name of the handler function.
  std::string_view handler;
  std::uint64_t body_limit = http::kDefaultBodyLimit;
  // Upgrade checks run before the handler.
  bool websocket = false;
  ApiHandler fn = nullptr;
  RouteAccess access{};
};

// The routes nested under /api.
[[nodiscard]] std::span<const RouteRow> route_table();
// The routes of /mcp itself.
[[nodiscard]] std::span<const RouteRow> mcp_route_table();

}  // namespace halvane::routes
