/*
 * Routes one tool call by name and gives back the JSON result of whatever ran. A static table
 * pairs the built-in names with functions; call_tool tests for a plugin prefix first, then walks
 * the table in the routes it was given, and turns a name that matches nothing into an error
 * result. ends_with_caller reads the same rows, so the abandon flag and the function to run come
 * from one place.
 */
#include "server/mcp_api/call_tool.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/mcp_api/plan_tools.hpp"
#include "server/mcp_api/plant_tools.hpp"
#include "server/mcp_api/reference_tool.hpp"
#include "server/mcp_api/screen_tools.hpp"
#include "server/mcp_api/screen_write_tools.hpp"
#include "server/mcp_api/snapshot_tool.hpp"
#include "server/mcp_api/tag_tools.hpp"
#include "server/plugins_api/dispatch_tool.hpp"
#include "server/plugins_api/tool_result.hpp"

namespace halvane::mcp_api {

namespace {

// One row per built-in tool whose branch is written; a built-in name without a
// row is answered as an unknown tool.
const std::vector<ToolBranchRow>& branch_rows() {
  // Built on the first call and kept until the program ends, because builtin_branches hands out a
  // span that points into this vector.
  static const std::vector<ToolBranchRow> rows = {
      // {"<tool name>", &<branch>}, in catalogue order.
      {"quarn_reference", &reference_tool},
      {"quarn_gallery", &gallery_tool},
      {"quarn_list_screens", &list_screens_tool},
      {"quarn_get_screen", &get_screen_tool},
      {"quarn_check", &check_tool},
      {"quarn_ulto_tags", &ulto_tags_tool},
      {"quarn_tags_list", &tags_list_tool},
      {"quarn_alarms_summary", &alarms_summary_tool},
      {"quarn_history_query", &history_query_tool},
      {"quarn_oee_summary", &oee_summary_tool},
      {"quarn_driver_reference", &driver_reference_tool},
      {"quarn_channels", &channels_tool},
      {"quarn_read_ondemand", &read_ondemand_tool},
      {"quarn_save_screen", &save_screen_tool},
      {"quarn_patch_screen", &patch_screen_tool},
      {"quarn_auto_bind", &auto_bind_tool},
      {"quarn_snapshot", &snapshot_tool, true},
      {"quarn_plan_change", &plan_change_tool},
      {"quarn_apply_plan", &apply_plan_tool},
  };
  return rows;
}

}  // namespace

std::span<const ToolBranchRow> builtin_branches() { return branch_rows(); }

ToolRoutes default_tool_routes() { return {builtin_branches(), &plugins_api::dispatch_tool}; }

// The bare prefix is enough: "plugin__" alone counts, while "quarn_plugin" without its last
// underscore does not.
bool is_plugin_tool_name(std::string_view name) {
  return name.starts_with("quarn_plugin_") || name.starts_with("plugin__");
}

bool ends_with_caller(const ToolRoutes& routes, std::string_view name) {
  // Same order as in call_tool: a row whose name carries a plugin prefix would never run, so its
  // flag must not count either.
  if (is_plugin_tool_name(name)) return false;
  for (const ToolBranchRow& row : routes.branches)
    if (row.name == name) return row.ends_with_caller;
  return false;
}

quarn_core::Async<quarn_core::json::Value> call_tool(const AppState& state, std::string_view name,
                                                     quarn_core::json::Value arguments,
                                                     bool local) {
  // The routes are a temporary that the inner call takes by reference. Awaiting within this
  // expression keeps them alive until that call has finished.
  co_return co_await call_tool(default_tool_routes(), state, name, std::move(arguments), local);
}

quarn_core::Async<quarn_core::json::Value> call_tool(const ToolRoutes& routes,
                                                     const AppState& state, std::string_view name,
                                                     quarn_core::json::Value arguments,
                                                     bool local) {
  if (is_plugin_tool_name(name))
    co_return co_await routes.plugins(state, name, std::move(arguments), local);
  for (const ToolBranchRow& row : routes.branches) {
    if (row.name == name) co_return co_await row.run(state, std::move(arguments), local);
  }
  // Reached also by an empty name or one with stray spaces, since names are compared exactly.
  co_return plugins_api::tool_error(fmt::format("未知的 MCP 工具：{}", name));
}

}  // namespace halvane::mcp_api
