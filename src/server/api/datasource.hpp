#pragma once
// GET and PUT /api/datasource: the collection settings in force, and their
// replacement by a whole new set. Both answer a `DatasourceView`.

#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::api {

// 200 with a copy of the settings in force.
[[nodiscard]] quarn_core::Async<http::Response> get_datasource(const AppState& state,
                                                               http::Request& request);

// The body replaces the settings whole (what it leaves out takes the default);
// 200 with the settings as applied, 400 with the outermost message when they
// cannot be applied, or the body reader's refusal. Holds the project lock
// across the apply and the reply, so that it never interleaves with a channel
// edit or another PUT.
[[nodiscard]] quarn_core::Async<http::Response> put_datasource(const AppState& state,
                                                               http::Request& request);

}  // namespace halvane::api
