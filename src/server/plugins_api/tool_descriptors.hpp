#pragma once
// The descriptors of the eight plugin-management MCP tools, in catalogue order.

#include <vector>

#include "core/json/value.hpp"

namespace halvane::plugins_api {

// A new list on every call, built from literals.
[[nodiscard]] std::vector<quarn_core::json::Value> tool_descriptors();

}  // namespace halvane::plugins_api
