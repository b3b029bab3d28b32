#pragma once
// The one road of a tool call, whoever makes it: POST /mcp (and so the
// command-line client) and the chat agent's tool host. Before anything runs,
// the name is looked up in the catalogue and the arguments are checked
// against its input schema; a call refused there runs nothing and carries the
// same text for every caller (-32602 on /mcp). A call that passes goes to the
// dispatcher, call_tool.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::mcp_api {

struct ToolRoutes;

struct ToolCallOutcome {
  // The tool's result; none when the call was refused or abandoned.
  std::optional<quarn_core::json::Value> result;
  // Why the call was refused before it ran; empty otherwise.
  std::string refusal;
};

// `name` is matched as given (POST /mcp trims it first). A branch that ends
// with its caller is abandoned, with neither result nor refusal, once
// `caller_gone` completes; an empty function watches nothing.
[[nodiscard]] quarn_core::Async<ToolCallOutcome> checked_call(
    const ToolRoutes& routes, const AppState& state, std::string_view name,
    quarn_core::json::Value arguments, bool local,
    const std::function<quarn_core::Async<void>()>& caller_gone);
// The same with the built-in tools and the plugin API, watching nothing.
[[nodiscard]] quarn_core::Async<ToolCallOutcome> checked_call(const AppState& state,
                                                              std::string_view name,
                                                              quarn_core::json::Value arguments,
                                                              bool local);

// The text of a call whose answer passed kMaxReplyBytes after its tool ran.
[[nodiscard]] std::string reply_too_large_text(std::size_t cap);

}  // namespace halvane::mcp_api
