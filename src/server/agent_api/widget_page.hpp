#pragma once
// GET /api/agent/widgets/{id}: a drawing page, rebuilt with the current
// template. The page runs scripts a model wrote, so the reply's own policy
// puts it in a sandbox with an opaque origin: it may draw and post messages
// to the frame that shows it, but it cannot read the console, send requests,
// open sockets or submit forms.

#include <string_view>

#include "core/async/async.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::agent_api {

inline constexpr std::string_view kWidgetPagePolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src "
    "'unsafe-inline'; img-src data:; font-src data:; form-action 'none'; base-uri 'none'";
inline constexpr std::string_view kWidgetPageCache = "no-store, no-cache, must-revalidate";

[[nodiscard]] quarn_core::Async<http::Response> get_widget(const AppState& state,
                                                           http::Request& request);

}  // namespace halvane::agent_api
