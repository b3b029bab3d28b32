#pragma once
// The tools a chat turn offers its model: the MCP catalogue exactly as
// assistants see it over /mcp, then the two drawing tools. Calls go to the
// drawing tools or take the road of a tools/call on /mcp (the argument check,
// then the dispatcher) with the chat request's local right; a refusal there
// or a result above the reply cap reaches the turn as a failed call.

#include <string>
#include <vector>

#include "agent/harness/tool_host.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::agent_api {

// The catalogue's descriptors as specs, in order; a descriptor without a
// string name is left out.
[[nodiscard]] std::vector<quarn_agent::harness::ToolSpec> mcp_tool_catalog(
    const std::vector<quarn_core::json::Value>& descriptors);

// What a tool answered, as the turn reads it.
[[nodiscard]] quarn_agent::harness::ToolCallResult tool_call_result(
    const quarn_core::json::Value& result);

// One turn's host. The turn holds the state's shared handle for as long as
// the host lives.
class ServerToolHost final : public quarn_agent::harness::AgentToolHost {
 public:
  ServerToolHost(const AppState& state, bool local) : state_(state), local_(local) {}

  [[nodiscard]] std::vector<quarn_agent::harness::ToolSpec> tool_specs() const override;
  [[nodiscard]] quarn_core::Async<quarn_agent::harness::ToolCallResult> call_tool(
      std::string name, quarn_core::json::Value arguments) const override;

 private:
  const AppState& state_;
  bool local_;
};

}  // namespace halvane::agent_api
