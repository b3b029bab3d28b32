#pragma once
// The rule file's endpoints under /api/alarms/rules: list, create, update,
// delete and seed, each edit one call of its change operation.

#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::alarms_api {

[[nodiscard]] quarn_core::Async<http::Response> list_rules(const AppState& state,
                                                           http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> create_rule(const AppState& state,
                                                            http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> update_rule(const AppState& state,
                                                            http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> delete_rule(const AppState& state,
                                                            http::Request& request);
// Ignores any body.
[[nodiscard]] quarn_core::Async<http::Response> seed_rules(const AppState& state,
                                                           http::Request& request);

}  // namespace halvane::alarms_api
