#pragma once
// What a chat turn sees of the tools: the list offered to the model and one
// call by name. The server implements it over its MCP tools; the turn's
// tests use a recording one.

#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::harness {

struct ToolSpec {
  std::string name;
  std::string title;
  std::string description;
  quarn_core::json::Value input_schema;

  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

struct ToolCallResult {
  bool ok = false;
  std::string text;

  friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};

// Shared by one turn's task; a host may be used from any thread.
class AgentToolHost {
 public:
  virtual ~AgentToolHost() = default;
  [[nodiscard]] virtual std::vector<ToolSpec> tool_specs() const = 0;
  // Never fails: every problem is a result with ok false.
  [[nodiscard]] virtual quarn_core::Async<ToolCallResult> call_tool(
      std::string name, quarn_core::json::Value arguments) const = 0;
};

}  // namespace quarn_agent::harness
