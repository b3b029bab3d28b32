/*
 * Turns route rows into a matching table and carries a request through it to a handler. The
 * constructor parses each pattern once and groups routes by path; dispatch then picks the most
 * specific path, and only after that the method. Next come decoding of the captures, the body
 * limit, the access rule and the WebSocket check, in that order, and any of the checks can answer
 * in the handler's place. Dispatch only reads the table, which is filled during construction.
 */
#include "server/routes/router.hpp"

#include "core/text/utf8.hpp"
#include "server/http/error_body.hpp"
#include "server/http/url_text.hpp"
#include "server/http/websocket.hpp"
#include "server/peer/local_request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

namespace halvane::routes {
namespace {

// The order of the values is the match priority: more_specific compares them with <, so reordering
// them changes which route wins.
enum class SegKind : std::uint8_t { literal, param, rest };

struct Segment {
  SegKind kind;
  std::string text;  // the literal, or the capture name
};

// Splits a pattern at its slashes. "/plugins/{id}/ui/{*path}" gives literal "plugins", param "id",
// literal "ui" and rest "path". A trailing slash leaves an empty literal at the end, so
// "/plugins/{id}/ui/" has four segments and is a different path from "/plugins/{id}/ui". The
// result holds at least one segment, even for "/".
std::vector<Segment> parse_pattern(std::string_view pattern) {
  std::vector<Segment> out;
  std::string_view rest = pattern.substr(pattern.starts_with('/') ? 1 : 0);
  for (;;) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    // Tested before the plain brace form, which "{*path}" would also satisfy, as a one-segment
    // capture named "*path".
    if (part.starts_with("{*") && part.ends_with('}')) {
      // Drops "{*" and "}": "{*path}" has 7 characters, so 4 are taken from index 2.
      out.push_back({SegKind::rest, std::string(part.substr(2, part.size() - 3))});
    } else if (part.starts_with('{') && part.ends_with('}')) {
      out.push_back({SegKind::param, std::string(part.substr(1, part.size() - 2))});
    } else {
      out.push_back({SegKind::literal, std::string(part)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Bounds the array that fits writes without checking an index; the Router constructor keeps that
// valid by rejecting patterns with more captures.
constexpr std::size_t kMaxCaptures = 8;

// Views into the request path, still percent-encoded. They own nothing, so the path must outlive
// them; dispatch copies each one when it decodes it.
struct Captures {
  std::array<std::string_view, kMaxCaptures> raw{};
  std::size_t size = 0;
};

}  // namespace

// Routes are stored once, and each path refers to them by index. The paths differ in their
// segments; methods on the same pattern share one entry.
struct Router::Table {
  struct Path {
    std::vector<Segment> segments;
    std::vector<std::size_t> routes;  // into `routes`, registration order
    std::string allow;
  };
  std::vector<Route> routes;
  std::vector<Path> paths;

  // Whether `path` fits `p`; the raw captures go to `caps`.
  static bool fits(const Path& p, std::string_view path, Captures& caps) {
    if (!path.starts_with('/')) return false;
    std::string_view rest = path.substr(1);
    // The same object is reused for several candidates, so captures from an earlier failed attempt
    // must be dropped.
    caps.size = 0;
    for (std::size_t i = 0; i < p.segments.size(); ++i) {
      const Segment& seg = p.segments[i];
      // A rest capture takes everything left, slashes included, and ends the match. It needs at
      // least one character: "/plugins/x/ui/" does not fit "/plugins/{id}/ui/{*path}".
      if (seg.kind == SegKind::rest) {
        if (rest.empty()) return false;
        caps.raw[caps.size++] = rest;
        return true;
      }
      const auto slash = rest.find('/');
      const auto part = rest.substr(0, slash);
      if (seg.kind == SegKind::literal) {
        // Compared with the raw path, so a percent-encoded spelling of a literal does not match
        // it.
        if (part != seg.text) return false;
      } else {
        // An empty segment is no value: "/screens/" does not fit "/screens/{id}".
        if (part.empty()) return false;
        caps.raw[caps.size++] = part;
      }
      const bool path_ends = slash == std::string_view::npos;
      // The last segment must use up the path. "/tags/a/" does not fit "/tags/{name}", because a
      // slash still follows "a".
      if (i + 1 == p.segments.size()) return path_ends;
      if (path_ends) return false;
      rest.remove_prefix(slash + 1);
    }
    return false;
  }

  // Literal before capture before rest, segment by segment from the left.
  static bool more_specific(const Path& a, const Path& b) {
    // Two paths that fit the same request can differ in length only when one ends in a rest
    // capture, so comparing the shared segments is enough. Equal kinds throughout give false,
    // which makes find keep the path registered first.
    const std::size_t n = std::min(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
    }
    return false;
  }

  // Scans all paths and keeps the best fit. The method plays no part: "/tags/export" beats
  // "/tags/{name}" at the second segment, so a DELETE of "/tags/export" gets 405 rather than
  // reaching delete_tag.
  const Path* find(std::string_view path, Captures& best_caps) const {
    const Path* best = nullptr;
    Captures caps;
    for (const Path& p : paths) {
      if (!fits(p, path, caps)) continue;
      if (best == nullptr || more_specific(p, *best)) {
        best = &p;
        // Copied along with the winner, because the next candidate overwrites caps.
        best_caps = caps;
      }
    }
    return best;
  }
};

// Pattern and handler name are copied into strings, while the access rule still views the row's
// refusal text, which must outlive the route.
std::vector<Route> routes_from(std::span<const RouteRow> rows) {
  std::vector<Route> out;
  out.reserve(rows.size());
  for (const RouteRow& s : rows) {
    Route r{s.method,     std::string(s.pattern), std::string(s.handler), s.body_limit,
            s.websocket, nullptr,                s.access};
    // A row without a function leaves the handler empty, and dispatch answers that with 501.
    if (s.fn != nullptr) r.handler = s.fn;
    out.push_back(std::move(r));
  }
  return out;
}

// Returns nothing when the caller is admitted, otherwise the answer to send. The body limit must
// be set beforehand, since both the declared-size check and read_first may depend on it.
quarn_core::Async<std::optional<http::Response>> access_refusal(const RouteAccess& access,
                                                                const AppState& state,
                                                                http::Request& request) {
  if (access.reach == Reach::any) co_return std::nullopt;
  if (access.body_unread) {
    // Comes before the caller is examined, so an oversized upload gets the same answer from near
    // and far.
    if (auto too_large = request.body().declared_refusal()) co_return too_large->response();
  }
  // Starts out as admitted; a local route changes it only when the request is not local.
  quarn_core::Status admitted;
  if (access.reach == Reach::local_manage) {
    admitted = peer::local_manage_check(state.run_mode, request.headers());
  } else if (!peer::is_local_request(request.headers())) {
    admitted = quarn_core::fail(quarn_core::ErrorKind::forbidden, std::string(access.refusal));
  }
  // An admitted request leaves here before read_first, so its body is still there for the handler
  // to read.
  if (admitted) co_return std::nullopt;
  // The view replaces the refusal altogether, so neither read_first nor the 403 below applies.
  if (access.remote_view != nullptr) co_return access.remote_view();
  if (access.read_first != nullptr) {
    if (auto malformed = co_await access.read_first(request)) co_return std::move(*malformed);
  }
  if (access.body_unread) request.body().give_up();
  // The route's own text wins. The /clients routes pass an empty one, so their callers see the
  // message from local_manage_check.
  co_return http::error_reply(quarn_core::Error(
      quarn_core::ErrorKind::forbidden,
      access.refusal.empty() ? admitted.error().message() : std::string(access.refusal)));
}

// Finds a row by handler address, and the first match wins: ui_index is bound to two patterns and
// yields the one without the trailing slash. Only route_table() is searched, and an unknown
// handler gives null.
const RouteRow* row_of(ApiHandler fn) {
  for (const RouteRow& row : route_table())
    if (row.fn == fn) return &row;
  return nullptr;
}

http::Response not_implemented(std::string_view handler_name) {
  return http::error_reply(501, "not implemented: " + std::string(handler_name));
}

// Throws std::invalid_argument for a pattern the matcher cannot handle, so a bad row shows up when
// the Router is built, not on a request.
Router::Router(std::shared_ptr<const AppState> state, std::vector<Route> routes)
    : state_(std::move(state)), table_(std::make_unique<Table>()) {
  table_->routes = std::move(routes);
  for (std::size_t i = 0; i < table_->routes.size(); ++i) {
    const Route& r = table_->routes[i];
    Table::Path* path = nullptr;
    auto segments = parse_pattern(r.pattern);
    std::size_t captures = 0;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      if (segments[k].kind == SegKind::literal) continue;
      ++captures;
      // fits returns as soon as it meets a rest capture, so segments after it would never be
      // compared.
      if (segments[k].kind == SegKind::rest && k + 1 != segments.size()) {
        throw std::invalid_argument("a rest capture must end the pattern: " + r.pattern);
      }
    }
    if (captures > kMaxCaptures) throw std::invalid_argument("too many captures: " + r.pattern);
    // Paths are merged only when kinds and texts agree, capture names included; "/a/{x}" and
    // "/a/{y}" would stay two paths, and find would pick the first.
    for (auto& p : table_->paths) {
      const bool same = p.segments.size() == segments.size() &&
                        std::equal(p.segments.begin(), p.segments.end(), segments.begin(),
                                   [](const Segment& a, const Segment& b) {
                                     return a.kind == b.kind && a.text == b.text;
                                   });
      if (same) path = &p;
    }
    if (path == nullptr) {
      table_->paths.push_back({std::move(segments), {}, {}});
      // Valid only until the next push_back, which may move the vector; the pointer is looked up
      // afresh for each route.
      path = &table_->paths.back();
    }
    path->routes.push_back(i);
    // Builds the Allow text in registration order. HEAD follows GET because dispatch serves it
    // with the GET route: "/screens/{id}" gives "GET, HEAD, DELETE".
    if (!path->allow.empty()) path->allow += ", ";
    path->allow += http::method_text(r.method);
    if (r.method == http::Method::get) path->allow += ", HEAD";
  }
}

// The moves and the destructor are defined in this file because destroying the owned Table needs
// its complete type.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

// Returns nothing only when no pattern fits, leaving that answer to the caller. A path that fits
// but lacks the method gets 405 here.
quarn_core::Async<std::optional<http::Response>> Router::dispatch(http::Request& request,
                                                            std::string_view path) const {
  Captures caps;
  const Table::Path* p = table_->find(path, caps);
  if (p == nullptr) co_return std::nullopt;

  const Route* route = nullptr;
  for (const std::size_t i : p->routes) {
    // There is no break, so if a method were registered twice on one path, the later route would
    // win.
    if (table_->routes[i].method == request.method()) route = &table_->routes[i];
  }
  // Runs only when no route is registered for HEAD itself. The request keeps its method, so the
  // GET handler still sees HEAD.
  if (route == nullptr && request.method() == http::Method::head) {
    for (const std::size_t i : p->routes) {
      if (table_->routes[i].method == http::Method::get) route = &table_->routes[i];
    }
  }
  if (route == nullptr) {
    http::Response r(405);
    r.headers().add("Allow", p->allow);
    co_return r;
  }

  // Captures reach the handler decoded, and only as text.
  request.params().clear();
  // Advances once per capture segment, in the order fits stored them, which pairs each value with
  // its name.
  std::size_t c = 0;
  for (const Segment& seg : p->segments) {
    if (seg.kind == SegKind::literal) continue;
    // Decoded after matching, so an encoded slash stays inside its segment: "a%2Fb" fits "{name}"
    // and arrives as "a/b". The 400 answers below come before the access rule and so reach any
    // caller.
    std::string value = http::percent_decode(caps.raw[c++]);
    if (!quarn_core::text::is_valid_utf8(value)) {
      co_return http::Response::text(
          400, "Invalid URL: path parameter `" + seg.text + "` is not valid UTF-8");
    }
    if (http::has_control_character(value)) {
      co_return http::Response::text(
          400, "Invalid URL: path parameter `" + seg.text + "` holds a control character");
    }
    request.params().add(seg.text, std::move(value));
  }

  // Must precede access_refusal, which may check the declared size or read the body while
  // refusing.
  request.body().set_limit(route->body_limit);
  if (auto refused = co_await access_refusal(route->access, *state_, request))
    co_return std::move(*refused);
  // Checked after access, so a refused caller gets the access answer, not one about the upgrade.
  if (route->websocket) {
    if (auto refusal = http::websocket_upgrade_rejection(request)) {
      co_return std::move(*refusal);
    }
  }
  if (!route->handler) co_return not_implemented(route->handler_name);
  co_return co_await route->handler(*state_, request);
}

// Serves the /api rows alone; the rows of mcp_route_table() need a Router of their own.
Router router(std::shared_ptr<const AppState> state) {
  return Router(std::move(state), routes_from(route_table()));
}

}  // namespace halvane::routes
