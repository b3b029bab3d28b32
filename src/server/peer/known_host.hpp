#pragma once
// Refusal of requests for names this server does not go by. A page on a
// foreign site whose name resolves to 127.0.0.1 (DNS rebinding) reaches the
// loopback server with `Host` and `Origin` both naming that site, so the
// cross-site check alone lets it through; the site's name in `Host` gives it
// away.

#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::peer {

// This machine's host name; asked only for a `Host` that names a host.
using MachineName = std::function<std::string()>;

// gethostname(); empty when it fails.
[[nodiscard]] std::string system_host_name();

// Whether a `Host` value, with an optional port, is an IP literal (IPv6 in
// brackets), `localhost`, or `machine` with or without `.local` (names
// without ASCII case, one trailing dot allowed).
[[nodiscard]] bool is_known_host(std::string_view host, std::string_view machine);

// 403 {"error":"拒绝未知主机名的请求：<Host>"} for a request whose `Host` is
// none of the above; `machine` is called only for a host name other than
// localhost. A request without `Host` never gets here (the connection answers 400).
[[nodiscard]] std::optional<http::Response> unknown_host_refusal(const http::Request& request,
                                                                 const MachineName& machine);

}  // namespace halvane::peer
