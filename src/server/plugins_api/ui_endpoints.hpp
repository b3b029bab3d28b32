#pragma once
// GET /api/plugins/{id}/ui, /ui/ and /ui/{*path} (the plugin's page files),
// GET /api/plugins/{id}/icon, POST /api/plugins/{id}/ui-url (a foreign-form
// plugin's own local page) and POST /api/plugins/{id}/ui-call (the page bridge).

#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::plugins_api {

quarn_core::Async<http::Response> ui_index(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> ui_file(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> plugin_icon(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> ui_url(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> ui_call(const AppState& state, http::Request& request);

}  // namespace halvane::plugins_api
