#include "server/plugins_api/dispatch_tool.hpp"

#include <fmt/format.h>

#include "server/plugins_api/tool_result.hpp"

namespace halvane::plugins_api {

quarn_core::Async<quarn_core::json::Value> dispatch_tool(const AppState& /*state*/,
                                                         std::string_view name,
                                                         quarn_core::json::Value /*arguments*/,
                                                         bool /*local*/) {
  co_return tool_error(fmt::format("未知的插件工具：{}", name));
}

}  // namespace halvane::plugins_api
