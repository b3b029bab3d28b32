#pragma once
// The tool dispatcher shared by POST /mcp and the chat agent: plugin tools go
// to the plugin API, the built-in names to their branches, everything else is
// an unknown tool. Never fails: every problem is a tool result with isError.

#include <span>
#include <string_view>

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::mcp_api {

// One built-in tool: the state, its arguments and the caller's local flag to a tool result.
using ToolBranch = quarn_core::Async<quarn_core::json::Value> (*)(const AppState& state,
                                                                  quarn_core::json::Value arguments,
                                                                  bool local);
// The plugin API's dispatcher, which also gets the tool name.
using PluginDispatch = quarn_core::Async<quarn_core::json::Value> (*)(
    const AppState& state, std::string_view name, quarn_core::json::Value arguments, bool local);

struct ToolBranchRow {
  std::string_view name;
  ToolBranch run;
  // Abandoned when the caller's connection closes: what it holds (a browser)
  // is worth ending at once, and it changes nothing that would be left half done.
  bool ends_with_caller = false;
};

// Where calls go; tests swap in recording branches.
struct ToolRoutes {
  std::span<const ToolBranchRow> branches;
  PluginDispatch plugins;
};

// The built-in branches that exist, one row each.
[[nodiscard]] std::span<const ToolBranchRow> builtin_branches();
// The built-in branches and the plugin API.
[[nodiscard]] ToolRoutes default_tool_routes();

// Whether the name belongs to the plugin API: at least "quarn_plugin_" or "plugin__".
[[nodiscard]] bool is_plugin_tool_name(std::string_view name);

// Whether the built-in branch of `name` is abandoned when its caller has gone.
[[nodiscard]] bool ends_with_caller(const ToolRoutes& routes, std::string_view name);

// The name is matched byte for byte, never trimmed here.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> call_tool(
    const AppState& state, std::string_view name, quarn_core::json::Value arguments, bool local);
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> call_tool(
    const ToolRoutes& routes, const AppState& state, std::string_view name,
    quarn_core::json::Value arguments, bool local);

}  // namespace halvane::mcp_api
