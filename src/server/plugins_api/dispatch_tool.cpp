/*
 * Routes one plugin tool call to the coroutine that answers it. Names with the lent prefix go to
 * lent_tool; other names are looked up in a fixed table of handlers that share one signature and
 * are told whether the caller is local. A name found in neither place is answered with a tool
 * error.
 */
#include "server/plugins_api/dispatch_tool.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "server/plugins_api/plugin_tools.hpp"
#include "server/plugins_api/tool_result.hpp"

namespace halvane::plugins_api {

namespace {

struct ToolRow {
  std::string_view name;
  PluginTool run;
};

// Matched whole, byte for byte: another letter case is another name.
constexpr ToolRow kTools[] = {
    {"quarn_plugin_spec", &plugin_spec_tool},
    {"quarn_plugin_list", &plugin_list_tool},
    {"quarn_plugin_scaffold", &plugin_scaffold_tool},
    {"quarn_plugin_validate", &plugin_validate_tool},
    {"quarn_plugin_try", &plugin_try_tool},
    {"quarn_plugin_logs", &plugin_logs_tool},
    {"quarn_plugin_install", &plugin_install_tool},
    {"quarn_plugin_toggle", &plugin_toggle_tool},
};

}  // namespace

quarn_core::Async<quarn_core::json::Value> dispatch_tool(const AppState& state,
                                                         std::string_view name,
                                                         quarn_core::json::Value arguments,
                                                         bool local) {
  // lent_tool cuts these eight characters off without checking them, so it must only be reached
  // through this test. `local` is not passed on.
  if (name.starts_with("plugin__")) co_return co_await lent_tool(state, name, std::move(arguments));
  for (const ToolRow& row : kTools)
    if (row.name == name) co_return co_await row.run(state, std::move(arguments), local);
  co_return tool_error(fmt::format("未知的插件工具：{}", name));
}

}  // namespace halvane::plugins_api
