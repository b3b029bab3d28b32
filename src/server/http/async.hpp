#pragma once
// The HTTP layer's handlers, bodies and replies are written in the program's
// one coroutine type.

#include "core/async/async.hpp"

namespace halvane::http {

using quarn_core::Async;

}  // namespace halvane::http
