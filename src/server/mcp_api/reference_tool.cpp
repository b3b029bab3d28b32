#include "server/mcp_api/reference_tool.hpp"

#include "design/reference/reference.hpp"
#include "server/plugins_api/tool_result.hpp"

namespace halvane::mcp_api {

// The catalogue is fixed data: its result, text and all, is made once per
// process and each call gets a copy, not a fresh tree and a fresh writing.
quarn_core::Async<quarn_core::json::Value> reference_tool(const AppState& /*state*/,
                                                          quarn_core::json::Value /*arguments*/,
                                                          bool /*local*/) {
  static const quarn_core::json::Value result =
      plugins_api::tool_result(quarn_design::reference::reference_catalog(), false);
  co_return result;
}

}  // namespace halvane::mcp_api
