#pragma once
// What the connection layer serves: one request in, one reply out.

#include "server/http/async.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <functional>

namespace halvane::http {

using Service = std::function<Async<Response>(Request&)>;

}  // namespace halvane::http
