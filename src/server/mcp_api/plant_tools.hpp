#pragma once
// The plant's recent record for an assistant: alarms (active, shelved, recent
// history, rules), recorded trends and the equipment statistics. They change
// no record themselves; the alarm and OEE tools first run a collection pass,
// which behaves like any pass of the loop.

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::mcp_api {

// Never fails: an unreadable alarm history or rule file reads as empty.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> alarms_summary_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

// The window is taken as given: a start after the end is the history
// engine's to handle. The day files are read on the blocking pool.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> history_query_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

[[nodiscard]] quarn_core::Async<quarn_core::json::Value> oee_summary_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

}  // namespace halvane::mcp_api
