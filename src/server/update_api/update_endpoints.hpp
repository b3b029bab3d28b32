#pragma once
// GET /api/update and POST /api/update/check: the update status for any
// caller, `local` telling whether the request came from this computer.
// POST /api/update/apply: an install, from this computer only.

#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::update_api {

[[nodiscard]] quarn_core::Async<http::Response> get_update(const AppState& state,
                                                           http::Request& request);

// Checks the release manifest now, unless an install is under way, a check
// is running (its result is waited for) or one ended within the last minute,
// and answers the status after it. Reads neither body nor query.
[[nodiscard]] quarn_core::Async<http::Response> check_update(const AppState& state,
                                                             http::Request& request);

// Starts an install as a task of its own that outlives the request and
// answers 202 with the status; the install's own failures go into the
// status, not into this reply.
[[nodiscard]] quarn_core::Async<http::Response> apply_update(const AppState& state,
                                                             http::Request& request);

}  // namespace halvane::update_api
