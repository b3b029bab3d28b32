#pragma once
// The stop request of the server: SIGINT (Ctrl-C) or SIGTERM.

#include "server/http/async.hpp"

namespace halvane::main {

// Completes once, at the first SIGINT or SIGTERM, after logging
// "收到退出信号，正在停止". The handlers are installed when it is first
// awaited, that is when serving starts; until then the default action stands.
// A handler that cannot be installed counts as a received signal.
quarn_core::Async<void> shutdown_signal();

}  // namespace halvane::main
