#pragma once
// The one ordered list of MCP tools: the built-in tools, the plugin-management
// tools, then the tools installed plugins lend. Rebuilt on every call, so a
// plugin that starts, stops or changes its lending shows at once.

#include <vector>

#include "core/json/value.hpp"

namespace quarn_plugins::host {
class PluginHost;
struct ToolLoan;
}  // namespace quarn_plugins::host

namespace halvane::mcp_api {

// A null host lends nothing (states built by hand may have none).
[[nodiscard]] std::vector<quarn_core::json::Value> tool_catalog(
    const quarn_plugins::host::PluginHost* host);

// The descriptor of one lent tool, `plugin__<id>__<tool>`, with the plugin's
// name in its description and category; keys beyond the five it uses are dropped.
[[nodiscard]] quarn_core::json::Value lent_descriptor(const quarn_plugins::host::ToolLoan& lent);

}  // namespace halvane::mcp_api
