#pragma once
// Whether a tool call came from this computer: the peer the middleware stamped
// is loopback and the Host header names a loopback host. Decides who may
// prepare and apply plugin and push plans.

#include "server/http/headers.hpp"

namespace halvane::plugins_api {

// False without a Host header.
[[nodiscard]] bool is_local_request(const http::HeaderMap& headers);

}  // namespace halvane::plugins_api
