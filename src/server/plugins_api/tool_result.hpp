#pragma once
// The result form every MCP tool answers with: one text block and the error
// flag. A JSON string is the text itself; any other value is written pretty
// (two spaces, keys in byte order).

#include <string>

#include "core/json/value.hpp"

namespace halvane::plugins_api {

[[nodiscard]] quarn_core::json::Value tool_result(quarn_core::json::Value value, bool is_error);

// The failed result whose text is the object {"error": message}.
[[nodiscard]] quarn_core::json::Value tool_error(std::string message);

}  // namespace halvane::plugins_api
