#pragma once
// The device-status routes: every unit of every screen with its status tag,
// value map and current status, and the binding of one unit.

#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::alarms_api {

// 200 {"devices":[…]}, each binding's keys in byte order; the screens' load
// error when they do not load.
[[nodiscard]] quarn_core::Async<http::Response> list_devices(const AppState& state,
                                                             http::Request& request);
// Binds one unit and answers with its new binding, read after one collection
// pass.
[[nodiscard]] quarn_core::Async<http::Response> set_device_status(const AppState& state,
                                                                  http::Request& request);

}  // namespace halvane::alarms_api
