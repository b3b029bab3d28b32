#pragma once
// The change-plan tools: preview a change into a one-time plan, and carry a
// stored plan out. Both read the caller's local flag: plugin and push changes
// are refused to a caller that is not on this computer.

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::mcp_api {

[[nodiscard]] quarn_core::Async<quarn_core::json::Value> plan_change_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

[[nodiscard]] quarn_core::Async<quarn_core::json::Value> apply_plan_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

}  // namespace halvane::mcp_api
