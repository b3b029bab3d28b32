#pragma once
// Refusal of cross-site requests: a page open in the operator's browser can reach
// the loopback server, and simple cross-site POSTs skip the CORS preflight, so
// the peer address alone does not show that a person on this machine asked.

#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/service.hpp"

#include <optional>
#include <string_view>

namespace halvane::peer {

// Whether the `Origin` value names the same host and port as the `Host` value
// (host without ASCII case; a missing port is the scheme's default, 80 for Host).
[[nodiscard]] bool same_origin(std::string_view origin, std::string_view host);

// 403 {"error":"跨站请求被拒绝：<Origin>"} for a POST, PUT, PATCH, DELETE or
// WebSocket upgrade whose Origin is not the Host; none for every other request,
// and for requests without Origin (command line, MCP clients).
[[nodiscard]] std::optional<http::Response> cross_site_refusal(const http::Request& request);

}  // namespace halvane::peer
