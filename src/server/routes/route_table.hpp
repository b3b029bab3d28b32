#pragma once
// The JSON API as data: every method route below /api, in registration order,
// with the handler bound to it. A row without a function answers 501 naming its
// handler until the handler is written.

#include "server/http/async.hpp"
#include "server/http/body.hpp"
#include "server/http/method.hpp"

#include <cstdint>
#include <optional>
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

// Who may call a route. The router refuses a caller the route does not admit
// before its handler runs, with 403 and the route's text.
enum class Reach : std::uint8_t {
  any,           // every caller
  local,         // a caller on this computer (peer::is_local_request)
  local_manage,  // one on this computer while the server is no Windows service
                 // (peer::local_manage_check)
};

// What a refused caller's request is read and decoded into first, as its
// handler would: the answer a malformed body or query gets, or none when it
// decodes (routes/read_first.hpp makes them).
using ReadFirst = quarn_core::Async<std::optional<http::Response>> (*)(http::Request& request);

// What a local route shows a caller on another computer instead of refusing
// it: a fixed reply the router answers, so the handler sees only this
// computer's callers.
using RemoteView = http::Response (*)();

struct RouteAccess {
  Reach reach = Reach::any;
  // The forbidden text a refused caller gets; empty gives the local test's own.
  std::string_view refusal;
  // Read before the refusal, so a bad request from afar gets the body reader's
  // answer rather than 403; null refuses before any byte of the body.
  ReadFirst read_first = nullptr;
  // For routes that take large bodies: a body declared past the route's limit
  // is 413 first, for every caller, and the refusal closes the connection
  // instead of reading the body.
  bool body_unread = false;
  // Set on a local route: a caller from afar is answered this view, not 403.
  RemoteView remote_view = nullptr;
};

// The rows' shorthand: local or local-manage, refused before the body; the
// same after the body or query is decoded; local with the body left unread;
// local with a view for the caller from afar.
[[nodiscard]] constexpr RouteAccess local(std::string_view refusal) {
  return {Reach::local, refusal, nullptr, false};
}
[[nodiscard]] constexpr RouteAccess local(std::string_view refusal, ReadFirst read_first) {
  return {Reach::local, refusal, read_first, false};
}
[[nodiscard]] constexpr RouteAccess local_unread(std::string_view refusal) {
  return {Reach::local, refusal, nullptr, true};
}
[[nodiscard]] constexpr RouteAccess local_view(RemoteView remote_view) {
  return {Reach::local, {}, nullptr, false, remote_view};
}
[[nodiscard]] constexpr RouteAccess local_manage(std::string_view refusal,
                                                 ReadFirst read_first = nullptr) {
  return {Reach::local_manage, refusal, read_first, false};
}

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
