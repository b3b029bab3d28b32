#pragma once
// GET /api/update and POST /api/update/check: the update status for any
// caller, `local` telling whether the request came from this computer.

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

// Checks the release manifest now, unless an install is under way, and
// answers the status after it. Reads neither body nor query.
[[nodiscard]] quarn_core::Async<http::Response> check_update(const AppState& state,
                                                             http::Request& request);

}  // namespace halvane::update_api
