#pragma once
// quarn_reference: the modelling reference an assistant reads before it
// writes a screen. Arguments are ignored.

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::mcp_api {

[[nodiscard]] quarn_core::Async<quarn_core::json::Value> reference_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

}  // namespace halvane::mcp_api
