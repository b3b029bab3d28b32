#pragma once
// The descriptors of the 19 built-in MCP tools, in catalogue order: all that
// an assistant learns about them before calling one.

#include <vector>

#include "core/json/value.hpp"

namespace halvane::mcp_api {

// A new list on every call, built from literals.
[[nodiscard]] std::vector<quarn_core::json::Value> builtin_tools();

}  // namespace halvane::mcp_api
