#pragma once
// The failed tool result for a message: its text is the object {"error": message}.

#include <string_view>

#include "core/json/value.hpp"

namespace halvane::mcp_api {

[[nodiscard]] quarn_core::json::Value tool_error(std::string_view message);

}  // namespace halvane::mcp_api
