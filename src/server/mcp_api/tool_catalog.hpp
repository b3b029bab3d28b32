#pragma once
// The one ordered list of MCP tools: the built-in tools, the plugin-management
// tools, then the tools installed plugins lend. Read on every call, so a
// plugin that starts, stops or changes its lending shows at once; the lent
// tools' descriptors are made once per loan list the host hands out.

#include <memory>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace quarn_plugins::host {
class PluginHost;
struct ToolLoan;
}  // namespace quarn_plugins::host

namespace halvane::mcp_api {

// A null host lends nothing (states built by hand may have none).
[[nodiscard]] std::vector<quarn_core::json::Value> tool_catalog(
    quarn_plugins::host::PluginHost* host);

// The descriptor of one lent tool, `plugin__<id>__<tool>`, with the plugin's
// name in its description and category; keys beyond the five it uses are dropped.
[[nodiscard]] quarn_core::json::Value lent_descriptor(const quarn_plugins::host::ToolLoan& lent);

// The descriptors of one loan list, in its order, read-only and shared.
struct LentDescriptors {
  std::vector<quarn_core::json::Value> descriptors;  // as lent_descriptor makes them
  // The descriptors' compact texts without `x_category`, as tools/list lists
  // them, joined by commas: the lent part of its array, written once.
  std::string listed;
};

// Those of the host's current loans: made again only when the host hands out
// another loan list. A null host lends nothing.
[[nodiscard]] std::shared_ptr<const LentDescriptors> lent_descriptors(
    quarn_plugins::host::PluginHost* host);

}  // namespace halvane::mcp_api
