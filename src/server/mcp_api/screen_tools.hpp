#pragma once
// The read-only screen tools: the symbol gallery, the screen list, one screen
// with its checks and live snapshot, and the check of a saved or draft
// screen. None writes a file or takes the project lock; files are read on the
// blocking pool.

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::mcp_api {

[[nodiscard]] quarn_core::Async<quarn_core::json::Value> gallery_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

[[nodiscard]] quarn_core::Async<quarn_core::json::Value> list_screens_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

// Suspends at the load and at the live snapshot, which may collect the
// screen's points once when the realtime store holds none yet.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> get_screen_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

// Problems the checks find are a result, not a failure. Records no misses.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> check_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

}  // namespace halvane::mcp_api
