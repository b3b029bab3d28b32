#pragma once
// Dispatch over a route table: segment-by-segment matching over views of the
// request path, HEAD through GET routes, 405 with Allow, decoded captures, the
// route's body limit and the WebSocket checks before the handler.

#include "core/async/async.hpp"
#include "server/routes/route_table.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::routes {

// The state outlives the handler's coroutine: the router holding it outlives
// every request it dispatches.
using Handler =
    std::function<quarn_core::Async<http::Response>(const AppState& state, http::Request& request)>;

// One method route; `handler` empty answers 501 naming `handler_name`.
struct Route {
  http::Method method;
  std::string pattern;
  std::string handler_name;
  std::uint64_t body_limit = http::kDefaultBodyLimit;
  bool websocket = false;
  Handler handler;
  RouteAccess access{};
};

[[nodiscard]] std::vector<Route> routes_from(std::span<const RouteRow> rows);

// The answer the route's access gives `request` before its handler runs:
// 403 with the route's text for a caller it does not admit (after what
// read_first reads), 413 first when the body stays unread; none when the
// handler may run.
[[nodiscard]] quarn_core::Async<std::optional<http::Response>> access_refusal(
    const RouteAccess& access, const AppState& state, http::Request& request);

// The /api row whose handler is `fn`, for calls of a handler as the router
// makes them; null when none is.
[[nodiscard]] const RouteRow* row_of(ApiHandler fn);

// 501 {"error":"not implemented: <name>"}.
[[nodiscard]] http::Response not_implemented(std::string_view handler_name);

class Router {
 public:
  Router(std::shared_ptr<const AppState> state, std::vector<Route> routes);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Answers a request whose path (below the mount point) a pattern matches;
  // none when no pattern matches, for the enclosing router's fallback.
  quarn_core::Async<std::optional<http::Response>> dispatch(http::Request& request,
                                                      std::string_view path) const;

 private:
  struct Table;
  std::shared_ptr<const AppState> state_;
  std::unique_ptr<Table> table_;
};

// The /api table bound to `state`.
[[nodiscard]] Router router(std::shared_ptr<const AppState> state);

}  // namespace halvane::routes
