#pragma once
// The arguments of a tool call read against the tool's declared input schema
// before any work: JSON type of each declared property (and of array items and
// nested properties), required properties, and the size bounds maxItems and
// maxLength (characters), which keep one call's work and answer bounded.
// Keywords beyond those (enum, value bounds, formats, closed objects) are left
// to the tools. A type word this check does not know is accepted, so a
// plugin's richer schema never refuses what the plugin itself would take.

#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::mcp_api {

// The input schema of a tool in the catalogue (built-in, plugin management or
// lent by a plugin of the state's host); null for a name the catalogue does not hold.
// The schemas of the fixed tools are built once; a lent one is copied per call.
[[nodiscard]] quarn_core::Result<quarn_core::json::Value> tool_input_schema(
    const AppState& state, std::string_view name);

// Ok, or invalid_input naming the argument's path and the type it must have.
[[nodiscard]] quarn_core::Status check_arguments(const quarn_core::json::Value& schema,
                                                 const quarn_core::json::Value& arguments);

// The JSON type word of a value ("string", "integer", "number", "boolean",
// "object", "array", "null"), integers as "integer".
[[nodiscard]] std::string_view json_type_word(const quarn_core::json::Value& value);

}  // namespace halvane::mcp_api
