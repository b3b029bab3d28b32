#pragma once
// The one ordered list of MCP tools: the built-in tools, the plugin-management
// tools, then the tools installed plugins lend. Read on every call, so a
// plugin that starts, stops or changes its lending shows at once; the lent
// tools' descriptors are made once per loan list the host hands out, kept by
// the memo the state holds beside its host.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "plugins/host/tool_loans.hpp"

namespace quarn_plugins::host {
class PluginHost;
}  // namespace quarn_plugins::host

namespace halvane {
struct AppState;
}

namespace halvane::mcp_api {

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

// The descriptors of the last loan list a host handed out, with that list:
// holding it keeps its storage alive, so a list at the same address is the
// same list. One memo given two hosts in turn only costs a rebuild at each
// switch. Threads: any.
class LentDescriptorMemo {
 public:
  // Those of the host's current loans: made again only when the host hands
  // out another loan list. A null host lends nothing.
  [[nodiscard]] std::shared_ptr<const LentDescriptors> of(quarn_plugins::host::PluginHost* host);

 private:
  std::mutex mutex_;
  quarn_plugins::host::ToolLoans made_from_;
  std::shared_ptr<const LentDescriptors> made_;
};

// Those of the state's plugin host, through the state's memo.
[[nodiscard]] std::shared_ptr<const LentDescriptors> lent_descriptors(const AppState& state);

// The fixed tools, then `lent` (none: the fixed tools alone).
[[nodiscard]] std::vector<quarn_core::json::Value> tool_catalog(const LentDescriptors& lent);
// The catalogue with the state's lent tools.
[[nodiscard]] std::vector<quarn_core::json::Value> tool_catalog(const AppState& state);

}  // namespace halvane::mcp_api
