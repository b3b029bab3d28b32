#pragma once
// Reading a tool object as a plugin reported it in its `tools/list`: loosely
// typed JSON, so every member is looked at with its type.

#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace quarn_plugins::host {

// The member when it is a string.
[[nodiscard]] const std::string* tool_text(const quarn_core::json::Value& tool,
                                           std::string_view key);
// Its `name` when a string, else the empty text.
[[nodiscard]] std::string tool_name(const quarn_core::json::Value& tool);
// True exactly when `annotations.readOnlyHint` is the boolean true.
[[nodiscard]] bool declares_read_only(const quarn_core::json::Value& tool);
// The first tool whose `name` is a string equal to `name`.
[[nodiscard]] const quarn_core::json::Value* find_tool(
    const std::vector<quarn_core::json::Value>& tools, std::string_view name);

}  // namespace quarn_plugins::host
