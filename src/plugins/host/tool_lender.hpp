#pragma once
// The lending part of the plugin host: which of the tools a program reported
// are shown, which shown tools are lent to AI assistants, and the change of a
// lending choice.
//
// Threads: any. The lent list is prepared once per change of a record, its
// shown tools or the settings, kept, and shared by every caller after; the
// keeping makes lent_tools() a change of the lender, hence not const. The
// lender reads the records it was given, which outlive it, through const
// views: it changes the settings, never a runtime record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "plugins/host/plugin_records.hpp"
#include "plugins/host/tool_loans.hpp"
#include "plugins/manifest/manifest.hpp"

namespace quarn_plugins::host {

struct FilteredTools {
  std::vector<quarn_core::json::Value> shown;  // kept objects, unchanged, in order
  std::vector<std::string> warnings;
};

// Holds the tools a program reported to its manifest. No tool whose name
// looks like a device write is shown, in either form: a manifest placed in
// the plugins folder by hand was never validated.
[[nodiscard]] FilteredTools filter_tools(const manifest::Manifest& manifest,
                                         const std::vector<quarn_core::json::Value>& tools);

class ToolLender {
 public:
  explicit ToolLender(PluginRecords& records) : records_(records) {}
  ToolLender(const ToolLender&) = delete;
  ToolLender& operator=(const ToolLender&) = delete;

  // Loop: the shown tools lent by plugins with a manifest that are enabled, in
  // id order, each plugin's in its order.
  [[nodiscard]] ToolLoans lent_tools();
  [[nodiscard]] bool is_lent(std::string_view plugin_id, std::string_view tool);
  // Blocking. True lends, false withdraws, none returns to the default.
  [[nodiscard]] quarn_core::Status set_tool_lent(std::string_view id, std::string_view tool,
                                                 std::optional<bool> lent);

 private:
  PluginRecords& records_;
  LoanCache loans_;
};

}  // namespace quarn_plugins::host
