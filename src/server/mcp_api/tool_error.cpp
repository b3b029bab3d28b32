/*
 * Copies the message into an owned string and hands it to the plugin API's helper of the same
 * name.
 */
#include "server/mcp_api/tool_error.hpp"

#include <string>

#include "server/plugins_api/tool_result.hpp"

namespace halvane::mcp_api {

quarn_core::json::Value tool_error(std::string_view message) {
  return plugins_api::tool_error(std::string(message));
}

}  // namespace halvane::mcp_api
