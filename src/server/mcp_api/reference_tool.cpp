#include "server/mcp_api/reference_tool.hpp"

#include "design/reference/reference.hpp"
#include "server/plugins_api/tool_result.hpp"

namespace halvane::mcp_api {

// Built afresh per call: it is small and cheap, and never stale.
quarn_core::Async<quarn_core::json::Value> reference_tool(const AppState& /*state*/,
                                                          quarn_core::json::Value /*arguments*/,
                                                          bool /*local*/) {
  co_return plugins_api::tool_result(quarn_design::reference::reference_catalog(), false);
}

}  // namespace halvane::mcp_api
